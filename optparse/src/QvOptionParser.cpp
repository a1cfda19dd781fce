/*
 * Splits a command line or argument vector into tokens, matches them against the registered
 * options and keeps the outcome for later queries. The command-line and argc forms of parse drop
 * the program name and end in the token-list form, which sends tokens starting with '-' or '/' to
 * handleOption and stores the rest as values or positional arguments. An option whose value may
 * still follow is passed between the two through awaiting. Options must be registered before
 * parsing, and after a successful parse another one is refused until clear.
 */
#include "qvoptparse/QvOptionParser.h"

#include <windows.h>

#include <cstdarg>
#include <cstdlib>
#include <cwchar>

namespace
{
const wchar_t kBlank = L' ';
const wchar_t kQuote = L'"';
// Counts the terminating null, so a message has at most 1023 characters.
const size_t kErrorBufferChars = 1024;

// Deletes the held parser when the process exits.
struct InstanceHolder
{
    QvOptionParser* instance = nullptr;
    ~InstanceHolder() { delete instance; }
};
} // namespace

QvOptionParser::QvOptionParser() : m_state(new QvOptionParserState()) {}

QvOptionParser::~QvOptionParser() = default;

// One caller moves creation from 0 to 1 and makes the instance; the others yield until it reads 2.
// holdInstance takes no lock, so the call that creates the object has to run while creation is 1.
QvOptionParser* QvOptionParser::getInstance()
{
    // 0 none, 1 being made, 2 made
    static volatile LONG creation = 0;
    while (creation != 2)
    {
        if (InterlockedCompareExchange(&creation, 1, 0) == 0)
        {
            holdInstance(nullptr);
            InterlockedCompareExchange(&creation, 2, 1);
        }
        else
        {
            SwitchToThread();
        }
    }
    return holdInstance(nullptr);
}

// Takes ownership of p, which must come from new. The parser held before is deleted, so earlier
// pointers to it end here; passing the held one again changes nothing.
QvOptionParser* QvOptionParser::holdInstance(QvOptionParser* p)
{
    static InstanceHolder holder;
    if (p != nullptr && p != holder.instance)
    {
        delete holder.instance;
        holder.instance = p;
    }
    if (holder.instance == nullptr)
        holder.instance = new QvOptionParser();
    return holder.instance;
}

// The pointer leads into the options vector and lasts only until addOption or clear changes that
// vector.
QvOption* QvOptionParser::findOption(const std::wstring& longName) const
{
    for (QvOption& option : m_state->options)
    {
        if (option.longName.size() == longName.size() &&
            _wcsicmp(option.longName.c_str(), longName.c_str()) == 0)
            return &option;
    }
    return nullptr;
}

QvOption* QvOptionParser::findShortOption(wchar_t shortName) const
{
    // Without this, two options lacking a short name would clash in addOption.
    if (shortName == 0)
        return nullptr;
    for (QvOption& option : m_state->options)
    {
        if (option.shortName == shortName)
            return &option;
    }
    return nullptr;
}

void QvOptionParser::setError(const wchar_t* format, ...)
{
    wchar_t buffer[kErrorBufferChars];
    va_list args;
    va_start(args, format);
    // With _TRUNCATE the call returns -1 when the text had to be cut.
    int written = _vsnwprintf_s(buffer, kErrorBufferChars, _TRUNCATE, format, args);
    va_end(args);
    // A message that does not fit leaves the previous one in place.
    if (written >= 0)
        m_state->lastErrorText = buffer;
}

bool QvOptionParser::addOption(OptionValueKind kind, const std::wstring& longName, wchar_t shortName)
{
    if (findOption(longName) != nullptr)
        return false;
    if (findShortOption(shortName) != nullptr)
        return false;
    m_state->options.push_back(QvOption{longName, shortName, kind, false, std::wstring()});
    return true;
}

bool QvOptionParser::parse(const wchar_t* commandLine)
{
    if (commandLine == nullptr)
        return false;

    std::vector<std::wstring> tokens;
    std::wstring token;
    bool inQuotes = false;
    bool started = false;
    // Tells a doubled quote from a closing one: in "a""b" the second quote closes, the third is
    // added and reopens, giving a"b.
    bool afterClosingQuote = false;
    for (const wchar_t* c = commandLine; *c != 0; ++c)
    {
        if (*c == kQuote)
        {
            // A quote right after the closing one stands for itself.
            if (afterClosingQuote)
                token += kQuote;
            afterClosingQuote = inQuotes;
            inQuotes = !inQuotes;
            // Lets "" yield an empty token.
            started = true;
            continue;
        }
        afterClosingQuote = false;
        if (*c == kBlank && !inQuotes)
        {
            if (started)
            {
                tokens.push_back(token);
                token.clear();
                started = false;
            }
            continue;
        }
        token += *c;
        started = true;
    }
    if (started)
        tokens.push_back(token);

    // Tested before the program name is dropped, so an open quote there fails too.
    if (inQuotes)
    {
        if (!tokens.empty())
            setError(L"Mismatching quotes");
        return false;
    }
    if (tokens.empty())
        return false;
    tokens.erase(tokens.begin());
    return parse(tokens);
}

bool QvOptionParser::parse(int argc, const wchar_t* const* argv)
{
    if (argc <= 0 || argv == nullptr)
        return false;
    std::vector<std::wstring> tokens;
    for (int i = 1; i < argc; ++i)
        tokens.push_back(argv[i] != nullptr ? argv[i] : L"");
    return parse(tokens);
}

bool QvOptionParser::parse(const std::vector<std::wstring>& tokens)
{
    // Only success sets parsed. A failed call can be followed by another, but the seen marks,
    // values and positional arguments gathered so far stay.
    if (m_state->parsed)
    {
        setError(L"Already parsed");
        return false;
    }

    QvOption* awaiting = nullptr;
    for (const std::wstring& token : tokens)
    {
        if (!token.empty() && (token[0] == L'-' || token[0] == L'/'))
        {
            // Checked here because handleOption resets awaiting. A ValueOptional option simply
            // stays without a value.
            if (awaiting != nullptr && awaiting->valueKind == ValueRequired)
            {
                setError(L"Option '%ls' requires a value", awaiting->longName.c_str());
                return false;
            }
            if (!handleOption(token, awaiting))
                return false;
        }
        else if (awaiting != nullptr)
        {
            // An empty token counts as the value, even for ValueRequired.
            awaiting->value = token;
            awaiting = nullptr;
        }
        else
        {
            m_state->positionalArguments.push_back(token);
        }
    }
    if (awaiting != nullptr && awaiting->valueKind == ValueRequired)
    {
        setError(L"Option '%ls' requires a value", awaiting->longName.c_str());
        return false;
    }
    m_state->parsed = true;
    return true;
}

// Handles one token that begins with '-' or '/'; on success awaiting is the
// option still waiting for its value in the next token, or null.
bool QvOptionParser::handleOption(const std::wstring& token, QvOption*& awaiting)
{
    awaiting = nullptr;
    if (token.size() == 1)
        return false;

    QvOption* option = nullptr;
    if (token[0] == L'-')
    {
        if (token.size() == 2 && token[1] != L'-')
            option = findShortOption(token[1]);    // -c
        else if (token.size() > 2 && token[1] == L'-')
            option = findOption(token.substr(2));  // --name
        // "--" and "-abc" name no option
    }
    else
    {
        // /name or /name=value
        size_t equals = token.find(L'=', 1);
        // For /x=a=b equals is 2, so the name is the one character x and the value is a=b.
        std::wstring name = token.substr(1, equals == std::wstring::npos ? std::wstring::npos : equals - 1);
        std::wstring value = equals == std::wstring::npos ? std::wstring() : token.substr(equals + 1);
        // A one-character name is tried as an exact short name first, then as a long name in any
        // case.
        if (name.size() == 1)
            option = findShortOption(name[0]);
        if (option == nullptr)
            option = findOption(name);
        if (option != nullptr)
        {
            // Stored before the checks below, so a refused token still leaves its value behind.
            option->value = value;
            if (option->valueKind == NoValue && !value.empty())
            {
                setError(L"Option '%ls' has no value", option->longName.c_str());
                return false;
            }
            // In the slash form a required value must sit in the same token; -x and --name wait
            // for the next one instead.
            if (option->valueKind == ValueRequired && value.empty())
            {
                setError(L"Option '%ls' requires a value", option->longName.c_str());
                return false;
            }
        }
    }

    if (option == nullptr)
    {
        setError(L"Unknown option: %ls", token.c_str());
        return false;
    }
    if (option->seen)
    {
        setError(L"Option '%ls' specified twice", option->longName.c_str());
        return false;
    }
    // Also true for /o= with nothing after the sign.
    if (option->valueKind != NoValue && option->value.empty())
        awaiting = option;
    option->seen = true;
    return true;
}

bool QvOptionParser::isSet(const std::wstring& longName) const
{
    const QvOption* option = findOption(longName);
    return option != nullptr && option->seen;
}

bool QvOptionParser::hasValue(const std::wstring& longName) const
{
    const QvOption* option = findOption(longName);
    return option != nullptr && !option->value.empty();
}

std::wstring QvOptionParser::getValue(const std::wstring& longName) const
{
    const QvOption* option = findOption(longName);
    return option != nullptr ? option->value : std::wstring();
}

int QvOptionParser::getIntValue(const std::wstring& longName) const
{
    const QvOption* option = findOption(longName);
    // _wtoi stops at the first character that cannot belong to the number, so 12abc gives 12; an
    // empty value gives 0, the same as an unregistered name.
    return option != nullptr ? _wtoi(option->value.c_str()) : 0;
}

std::vector<std::wstring> QvOptionParser::getPositionalArguments() const
{
    return m_state->positionalArguments;
}

std::wstring QvOptionParser::getErrorText() const
{
    return m_state->lastErrorText;
}

// Drops the registrations too, so options have to be added again before the next parse.
void QvOptionParser::clear()
{
    m_state->options.clear();
    m_state->positionalArguments.clear();
    m_state->lastErrorText.clear();
    m_state->parsed = false;
}
