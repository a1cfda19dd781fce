// Text conversion between UTF-16 and code pages, and small string and path helpers.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace qv {
namespace str {

// Throw qv::BaseException / qv::Win32Exception on failure.
std::string toMultibyte(const std::wstring& text, UINT codePage);
std::wstring toUnicode(const std::string& text, UINT codePage);

// Empty result on any failure (invalid input bytes included).
std::wstring toUnicodeNoThrow(const std::string& text, UINT codePage);
std::string toMultibyteNoThrow(const std::wstring& text, UINT codePage);
std::wstring utf8ToUnicode(const std::string& text);
std::string unicodeToUtf8(const std::wstring& text);

// Case folding is A-Z only.
bool startsWith(const std::wstring& text, const std::wstring& prefix, bool ignoreCase);
bool equalsIgnoreCase(const std::wstring& a, const std::wstring& b);

std::wstring replaceAll(const std::wstring& text, const std::wstring& from, const std::wstring& to);

// Expands %VAR% references in place; empty on failure.
void expandEnvironmentStrings(std::wstring& text);

namespace details {
// Calls fill(buffer, capacity) with a growing buffer: 0 is failure, a
// result up to the capacity is the text's length, a larger one the size
// needed.
template <class Fill>
std::wstring growingCall(Fill fill)
{
    std::vector<wchar_t> buffer(261);
    for (;;) {
        unsigned long capacity = static_cast<unsigned long>(buffer.size());
        unsigned long result = fill(buffer.data(), capacity);
        if (result == 0)
            return std::wstring();
        if (result <= capacity)
            return std::wstring(buffer.data(), result);
        buffer.assign(result, L'\0');
    }
}
}  // namespace details

// Text of a Windows function of the shape (buffer, size), e.g. GetSystemDirectoryW.
template <class R, class S>
std::wstring getApiString(R(WINAPI* function)(LPWSTR, S))
{
    return details::growingCall([function](wchar_t* buffer, unsigned long capacity) {
        return static_cast<unsigned long>(function(buffer, static_cast<S>(capacity)));
    });
}

// Text of a Windows function of the shape (size, buffer), e.g. GetTempPathW.
template <class R, class S>
std::wstring getApiString(R(WINAPI* function)(S, LPWSTR))
{
    return details::growingCall([function](wchar_t* buffer, unsigned long capacity) {
        return static_cast<unsigned long>(function(static_cast<S>(capacity), buffer));
    });
}

}  // namespace str

namespace path {

// directory + '\' + name, without doubling a trailing backslash.
std::wstring join(const std::wstring& directory, const std::wstring& name);
// Removes one trailing backslash.
std::wstring removeTrailingBackslash(std::wstring path);

}  // namespace path
}  // namespace qv
