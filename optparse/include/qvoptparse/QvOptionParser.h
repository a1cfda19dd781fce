// Process-wide parser of wide-character command-line options written as
// -c, --name, /name or /name=value.
#pragma once

#include <memory>
#include <string>
#include <vector>

enum OptionValueKind
{
    ValueRequired = 0,
    ValueOptional = 1,
    NoValue = 2
};

struct QvOption
{
    std::wstring longName;   // compared without regard to case
    wchar_t shortName;       // 0: none; compared exactly
    OptionValueKind valueKind;
    bool seen;
    std::wstring value;
};

struct QvOptionParserState
{
    std::vector<std::wstring> positionalArguments;
    std::wstring lastErrorText;
    std::vector<QvOption> options;
    bool parsed = false;
};

// Registers options, parses once, then answers queries. Only the creation of
// the process-wide instance is safe between threads.
class QvOptionParser final
{
public:
    QvOptionParser();
    ~QvOptionParser();
    QvOptionParser(const QvOptionParser&) = delete;
    QvOptionParser& operator=(const QvOptionParser&) = delete;

    // The process-wide parser, made on first use.
    static QvOptionParser* getInstance();
    // Replaces the process-wide parser with p (when not null) and returns the
    // held one; the held parser is deleted at process exit.
    static QvOptionParser* holdInstance(QvOptionParser* p);

    virtual bool addOption(OptionValueKind kind, const std::wstring& longName, wchar_t shortName);
    virtual bool parse(const wchar_t* commandLine);
    virtual bool parse(int argc, const wchar_t* const* argv);
    virtual bool parse(const std::vector<std::wstring>& tokens);
    virtual bool isSet(const std::wstring& longName) const;
    virtual bool hasValue(const std::wstring& longName) const;
    virtual std::wstring getValue(const std::wstring& longName) const;
    virtual int getIntValue(const std::wstring& longName) const;
    virtual std::vector<std::wstring> getPositionalArguments() const;
    virtual std::wstring getErrorText() const;
    virtual void clear();

private:
    QvOption* findOption(const std::wstring& longName) const;
    QvOption* findShortOption(wchar_t shortName) const;
    bool handleOption(const std::wstring& token, QvOption*& awaiting);
    void setError(const wchar_t* format, ...);

    std::unique_ptr<QvOptionParserState> m_state;
};
