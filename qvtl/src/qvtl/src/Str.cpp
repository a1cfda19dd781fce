/*
 * Converts strings between UTF-16 and a code page, compares and replaces text, expands environment
 * variables and joins paths. Conversions come in two kinds, one that throws on failure and one
 * that returns an empty string. Each asks the system for the size first and then converts into a
 * string of that size.
 */
#include <qvtl/Str.h>

#include <qvtl/Exception.h>

namespace qv {
namespace str {

namespace {

// The largest int: the conversion calls take int lengths, so a longer string would overflow the
// casts below.
const size_t kMaxConvertible = 2147483647u;

// Folds A to Z only, whatever the locale: A (65) becomes a (97), while É stays as it is and
// differs from é.
wchar_t foldAscii(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + (L'a' - L'A')) : c;
}

}  // namespace

std::string toMultibyte(const std::wstring& text, UINT codePage)
{
    // The system call reports a length of 0 as an error, so empty text has to return before it.
    if (text.empty())
        return std::string();
    if (text.size() > kMaxConvertible)
        QV_THROW_AT_LINE(187, L"Too long string", L"qv::str::toMultibyte");
    // Passing the length keeps embedded nulls and adds no terminator to the counted size, so the
    // result needs no trimming.
    const int length = static_cast<int>(text.size());
    int size = WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size == 0)
        QV_THROW_WIN32_AT_LINE(190, GetLastError(), L"", L"qv::str::toMultibyte");
    std::string result(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(codePage, 0, text.data(), length, &result[0], size, nullptr, nullptr) == 0)
        QV_THROW_WIN32_AT_LINE(193, GetLastError(), L"", L"qv::str::toMultibyte");
    return result;
}

std::wstring toUnicode(const std::string& text, UINT codePage)
{
    if (text.empty())
        return std::wstring();
    if (text.size() > kMaxConvertible)
        QV_THROW_AT_LINE(156, L"Too long string", L"qv::str::toUnicode");
    const int length = static_cast<int>(text.size());
    int size = MultiByteToWideChar(codePage, 0, text.data(), length, nullptr, 0);
    if (size == 0)
        QV_THROW_WIN32_AT_LINE(159, GetLastError(), L"", L"qv::str::toUnicode");
    std::wstring result(static_cast<size_t>(size), L'\0');
    if (MultiByteToWideChar(codePage, 0, text.data(), length, &result[0], size) == 0)
        QV_THROW_WIN32_AT_LINE(162, GetLastError(), L"", L"qv::str::toUnicode");
    return result;
}

// Stricter than toUnicode: MB_ERR_INVALID_CHARS makes one malformed sequence fail the whole
// conversion. An empty result can thus mean empty input, bad bytes or text that is too long.
std::wstring toUnicodeNoThrow(const std::string& text, UINT codePage)
{
    std::wstring result;
    if (text.size() > kMaxConvertible)
        return result;
    const int length = static_cast<int>(text.size());
    int size = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size <= 0)
        return result;
    result.resize(static_cast<size_t>(size));
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), length, &result[0], size) == 0)
        result.clear();
    return result;
}

std::string toMultibyteNoThrow(const std::wstring& text, UINT codePage)
{
    std::string result;
    if (text.size() > kMaxConvertible)
        return result;
    const int length = static_cast<int>(text.size());
    int size = WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return result;
    result.resize(static_cast<size_t>(size));
    if (WideCharToMultiByte(codePage, 0, text.data(), length, &result[0], size, nullptr, nullptr) == 0)
        result.clear();
    return result;
}

std::wstring utf8ToUnicode(const std::string& text) { return toUnicodeNoThrow(text, CP_UTF8); }

std::string unicodeToUtf8(const std::wstring& text) { return toMultibyteNoThrow(text, CP_UTF8); }

// An empty prefix matches any text.
bool startsWith(const std::wstring& text, const std::wstring& prefix, bool ignoreCase)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        wchar_t a = text[i], b = prefix[i];
        if (ignoreCase) {
            a = foldAscii(a);
            b = foldAscii(b);
        }
        if (a != b)
            return false;
    }
    return true;
}

bool equalsIgnoreCase(const std::wstring& a, const std::wstring& b)
{
    // With equal lengths, a matching prefix is the whole string.
    return a.size() == b.size() && startsWith(a, b, true);
}

std::wstring replaceAll(const std::wstring& text, const std::wstring& from, const std::wstring& to)
{
    std::wstring result(text);
    // An empty search string would be found at each position, so the text is returned unchanged.
    if (from.empty())
        return result;
    size_t pos = 0;
    while ((pos = result.find(from, pos)) != std::wstring::npos) {
        result.replace(pos, from.size(), to);
        // Continues behind the inserted text. Replacing a with aa in aba gives aabaa; searching
        // the inserted part again would never end.
        pos += to.size();
    }
    return result;
}

void expandEnvironmentStrings(std::wstring& text)
{
    std::vector<wchar_t> buffer;
    DWORD result;
    // The first round passes no buffer and learns the size including the terminator: 4 for abc, of
    // which 3 characters are kept. It loops because a variable may grow between two calls.
    for (;;) {
        const DWORD capacity = static_cast<DWORD>(buffer.size());
        result = ExpandEnvironmentStringsW(text.c_str(), capacity ? buffer.data() : nullptr, capacity);
        if (result <= capacity)
            break;
        buffer.assign(result, L'\0');
    }
    // On failure the caller's text is emptied, not left unexpanded.
    if (result == 0)
        text.clear();
    else
        text.assign(buffer.data(), result - 1);
}

}  // namespace str

namespace path {

std::wstring join(const std::wstring& directory, const std::wstring& name)
{
    if (directory.empty())
        return name;
    if (name.empty())
        return removeTrailingBackslash(directory);
    std::wstring result(directory);
    if (result.back() != L'\\')
        result += L'\\';
    result += name;
    return result;
}

std::wstring removeTrailingBackslash(std::wstring path)
{
    if (!path.empty() && path.back() == L'\\')
        path.pop_back();
    return path;
}

}  // namespace path
}  // namespace qv
