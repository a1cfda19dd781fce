// What fake DLLs and programs record, and how tests script them.
#pragma once

#include <string>
#include <vector>

namespace qv::fake {

// Appends one line (printf format, UTF-8) to the file named by QV_FAKE_LOG.
// Safe across threads and processes (one named mutex per file lets one line
// in at a time); does nothing when the variable is unset.
void record(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

// The environment variable `name`, or `fallback` when it is not set.
std::string setting(const char* name, const std::string& fallback = {});
int settingInt(const char* name, int fallback);

// UTF-8 form of a wide text for records; "(null)" for a null pointer.
std::string utf8(const wchar_t* text);

// The recorded lines of a log file (without line ends); empty when missing.
std::vector<std::string> readRecords(const std::wstring& path);

}  // namespace qv::fake
