/*
 * Holds the texts of the library's exceptions and builds their descriptions on demand. Reason,
 * function and file sit behind shared pointers, so copying an exception copies no text and cannot
 * throw. description() collects wide text through writeDescription() and caches it; what()
 * converts that text to the ANSI code page and caches it separately. The Win32 form fills a
 * missing reason from the system's message table and adds the error code.
 */
#include <qvtl/Exception.h>

#include <qvtl/Handle.h>
#include <qvtl/Str.h>

#include <windows.h>

#include <sstream>

namespace qv {

namespace {

std::shared_ptr<const std::wstring> shareText(const wchar_t* text)
{
    return std::make_shared<const std::wstring>(text ? text : L"");
}

const wchar_t* textOf(const std::shared_ptr<const std::wstring>& s)
{
    return s ? s->c_str() : L"";
}

}  // namespace

BaseException::BaseException(const wchar_t* reason, const wchar_t* function, const wchar_t* file,
                             int line)
    : m_reason(std::make_shared<std::wstring>(reason ? reason : L"")),
      m_function(shareText(function)),
      m_file(shareText(file)),
      m_line(line)
{
}

BaseException::BaseException(const BaseException& other) noexcept
    : std::exception(),
      m_reason(other.m_reason),
      m_function(other.m_function),
      m_file(other.m_file),
      m_line(other.m_line)
{
}

BaseException& BaseException::operator=(const BaseException& other) noexcept
{
    if (this != &other) {
        m_reason = other.m_reason;
        m_function = other.m_function;
        m_file = other.m_file;
        m_line = other.m_line;
        // Both caches describe the old values, so they are dropped and built again when next asked
        // for.
        m_description.reset();
        m_narrow.reset();
    }
    return *this;
}

BaseException::~BaseException() = default;

const wchar_t* BaseException::reason() const
{
    return m_reason ? m_reason->c_str() : L"";
}

const wchar_t* BaseException::function() const { return textOf(m_function); }

const wchar_t* BaseException::file() const { return textOf(m_file); }

void BaseException::writeLocation(std::wostream& out) const
{
    out << L", Function: " << function() << L", File: " << file() << L", Line: "
        << static_cast<unsigned int>(m_line);
}

void BaseException::writeDescription(std::wostream& out) const
{
    out << L"Type: qv::BaseException, Reason: " << reason();
    writeLocation(out);
}

// The pointer belongs to the cache and stays valid until this object is assigned to or destroyed.
const wchar_t* BaseException::description() const
{
    if (!m_description) {
        std::wostringstream stream;
        writeDescription(stream);
        m_description = std::make_shared<const std::wstring>(stream.str());
    }
    return m_description->c_str();
}

const char* BaseException::what() const noexcept
{
    // what() may not throw: a failed conversion leaves the cache empty and
    // answers with a fixed text.
    try {
        if (!m_narrow)
            m_narrow = std::make_shared<const std::string>(str::toMultibyte(description(), CP_ACP));
        return m_narrow->c_str();
    } catch (...) {
        return "qv::BaseException";
    }
}

ErrorCodeException<Win32ErrorCategory, unsigned long>::ErrorCodeException(
    const unsigned long& code, const wchar_t* reason, const wchar_t* function, const wchar_t* file,
    int line)
    : BaseException(reason, function, file, line), m_code(code)
{
    // A reason given by the caller wins; null or an empty text asks for the system's message
    // instead.
    if (reason && *reason)
        return;
    // A failure while fetching the message must not replace the error being reported, so it ends
    // here.
    try {
        wchar_t* buffer = nullptr;
        DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                                      nullptr, m_code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        if (length != 0 && buffer) {
            // The system allocated this buffer for the caller to free; the holder takes it before
            // assign(), which may throw.
            const LocalMemory release(buffer);
            // The string can be changed in place because no copy of this new object shares it yet.
            m_reason->assign(buffer, length);
        }
    } catch (...) {
        // The reason stays empty.
    }
}

void ErrorCodeException<Win32ErrorCategory, unsigned long>::writeDescription(std::wostream& out) const
{
    out << L"Type: " << L"Win32Exception" << L", Reason: " << reason();
    writeLocation(out);
    out << L", Error Code : " << m_code;
}

std::wstring exceptionDescription(const std::exception& e)
{
    // The wide text is taken directly, since a trip through the ANSI code page could lose
    // characters.
    if (const auto* qe = dynamic_cast<const BaseException*>(&e))
        return qe->description();
    return str::toUnicode(e.what() ? e.what() : "", CP_ACP);
}

}  // namespace qv
