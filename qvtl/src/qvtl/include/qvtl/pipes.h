// Owned system handles, anonymous pipes, and narrow stream buffers over the
// pipe ends of a child process's standard streams.
#pragma once

#include <windows.h>

#include <qvtl/Exception.h>
#include <qvtl/Handle.h>
#include <qvlogging/LogStatement.h>
#include <qvlogging/Logger.h>

#include <streambuf>
#include <system_error>
#include <utility>

namespace qv {
namespace winapi {

// CloseHandle; a failure is logged (the owner goes on).
inline BOOL WINAPI closeLoggingFailure(HANDLE handle)
{
    if (CloseHandle(handle))
        return TRUE;
    const DWORD error = GetLastError();
    QV_LOG(QvLumoLogging::Error, "qv::winapi::AutoHandle::~AutoHandle")
        << "Failed to close winapi handle 0x" << static_cast<const void*>(handle) << "Error: " << error;
    return FALSE;
}

// One kernel handle, closed when the holder ends; a failed close is logged.
using AutoHandle = AutomaticHandle<HANDLE, 1, &closeLoggingFailure, &notNullAndValidHandle>;

}  // namespace winapi

namespace pipe {

// Destroying a pipe closes the write end first.
struct Pipe {
    winapi::AutoHandle read;
    winapi::AutoHandle write;
};

// An anonymous pipe; each end stays inheritable only when its flag says so.
inline Pipe createPipe(bool inheritRead, bool inheritWrite)
{
    SECURITY_ATTRIBUTES attributes = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &attributes, 0)) {
        const DWORD error = GetLastError();
        QV_THROW_WIN32(error, L"CreatePipe failed", L"qv::pipe::createPipe");
    }
    Pipe pipe;
    pipe.read.reset(readEnd);
    pipe.write.reset(writeEnd);
    if ((!inheritRead && !SetHandleInformation(pipe.read.get(), HANDLE_FLAG_INHERIT, 0)) ||
        (!inheritWrite && !SetHandleInformation(pipe.write.get(), HANDLE_FLAG_INHERIT, 0))) {
        const DWORD error = GetLastError();
        QV_THROW_WIN32(error, L"SetHandleInformation failed", L"qv::pipe::createPipe");
    }
    return pipe;
}

}  // namespace pipe

namespace process {
namespace detail {

[[noreturn]] inline void throwLastError()
{
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
}

// Writes into a child's standard input, unbuffered.
class opipestreambuf : public std::streambuf {
public:
    explicit opipestreambuf(HANDLE pipe) : m_pipe(pipe) {}

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::eof();
        const char byte = traits_type::to_char_type(c);
        DWORD written = 0;
        if (!WriteFile(m_pipe, &byte, 1, &written, nullptr))
            throwLastError();
        return written == 1 ? c : traits_type::eof();
    }

    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        DWORD written = 0;
        if (!WriteFile(m_pipe, data, static_cast<DWORD>(count), &written, nullptr))
            throwLastError();
        return static_cast<std::streamsize>(written) == count ? count : -1;
    }

private:
    HANDLE m_pipe;
};

// Reads a child's standard output or error, unbuffered. The end of the
// child's output is the end of the stream; an empty pipe means "wait".
class ipipestreambuf : public std::streambuf {
public:
    explicit ipipestreambuf(HANDLE pipe) : m_pipe(pipe) {}

protected:
    // Bytes waiting; 0 when none yet, -1 when the writer has gone.
    std::streamsize showmanyc() override
    {
        DWORD available = 0;
        if (!PeekNamedPipe(m_pipe, nullptr, 0, nullptr, &available, nullptr)) {
            if (GetLastError() == ERROR_BROKEN_PIPE)
                return -1;
            throwLastError();
        }
        return static_cast<std::streamsize>(available);
    }

    // The next byte, left in the pipe; polls every 10 ms until one arrives.
    int_type underflow() override
    {
        for (;;) {
            unsigned char byte = 0;
            DWORD copied = 0;
            DWORD available = 0;
            if (!PeekNamedPipe(m_pipe, &byte, 1, &copied, &available, nullptr)) {
                if (GetLastError() == ERROR_BROKEN_PIPE)
                    return traits_type::eof();
                throwLastError();
            }
            if (copied == 1)
                return traits_type::to_int_type(static_cast<char>(byte));
            Sleep(10);
        }
    }

    int_type uflow() override
    {
        unsigned char byte = 0;
        DWORD read = 0;
        if (!ReadFile(m_pipe, &byte, 1, &read, nullptr)) {
            if (GetLastError() == ERROR_BROKEN_PIPE)
                return traits_type::eof();
            throwLastError();
        }
        return read == 1 ? traits_type::to_int_type(static_cast<char>(byte)) : traits_type::eof();
    }

private:
    HANDLE m_pipe;
};

}  // namespace detail
}  // namespace process
}  // namespace qv
