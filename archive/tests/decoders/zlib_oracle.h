// zlib1.dll (Debian's mingw build, no headers) loaded at run time: an
// independent raw-Deflate encoder and decoder for tests and benchmarks.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace qvtest {

// zlib's stream record as the 32-bit DLL lays it out.
struct ZStream {
    const uint8_t* next_in;
    // Field order and widths must match the DLL, which reads this memory directly; int and long
    // are both 4 bytes on Windows.
    unsigned avail_in;
    unsigned long total_in;
    uint8_t* next_out;
    unsigned avail_out;
    unsigned long total_out;
    const char* msg;
    void* state;
    // Both calls below zero the record, and null allocator fields make zlib use its own allocator.
    void* zalloc;
    void* zfree;
    void* opaque;
    int data_type;
    unsigned long adler;
    unsigned long reserved;
};

// The constructor looks the functions up once; compress and decompress then keep their stream on
// the stack, so no call leaves state for the next. Both call through the pointers without a check,
// so loaded() must be true first.
class Zlib {
public:
    // Three separate sets share this enum: a flush mode, a return code and the strategies. Equal
    // numbers such as kFinish and kFixed are therefore not interchangeable.
    enum { kFinish = 4, kStreamEnd = 1, kDefaultStrategy = 0, kFiltered = 1, kHuffmanOnly = 2, kRle = 3,
           kFixed = 4 };

    explicit Zlib(const char* path = "/usr/i686-w64-mingw32/lib/zlib1.dll")
    {
        // The given path comes first, then the plain name through the Windows search order. If
        // both fail, the pointers keep their null defaults and loaded() is false.
        dll_ = LoadLibraryA(path);
        if (!dll_)
            dll_ = LoadLibraryA("zlib1.dll");
        if (!dll_)
            return;
        version_ = proc<const char* (*)()>("zlibVersion");
        deflateInit2_ = proc<int (*)(ZStream*, int, int, int, int, int, const char*, int)>("deflateInit2_");
        deflate_ = proc<int (*)(ZStream*, int)>("deflate");
        deflateEnd_ = proc<int (*)(ZStream*)>("deflateEnd");
        inflateInit2_ = proc<int (*)(ZStream*, int, const char*, int)>("inflateInit2_");
        inflate_ = proc<int (*)(ZStream*, int)>("inflate");
        inflateEnd_ = proc<int (*)(ZStream*)>("inflateEnd");
    }
    ~Zlib()
    {
        if (dll_)
            FreeLibrary(dll_);
    }
    // A copy would release the same library handle a second time in its destructor.
    Zlib(const Zlib&) = delete;
    Zlib& operator=(const Zlib&) = delete;

    bool loaded() const
    {
        return version_ && deflateInit2_ && deflate_ && deflateEnd_ && inflateInit2_ && inflate_ && inflateEnd_;
    }

    // Raw Deflate (no zlib header) of `data`.
    std::vector<uint8_t> compress(const std::vector<uint8_t>& data, int level, int strategy = kDefaultStrategy,
                                  int memLevel = 8, int windowBits = 15) const
    {
        ZStream z = {};
        std::vector<uint8_t> out;
        // Negative window bits ask zlib for raw Deflate, and 8 is its only method. The version and
        // record size let zlib refuse a caller whose layout differs from its own.
        if (deflateInit2_(&z, level, 8, -windowBits, memLevel, strategy, version_(), sizeof z) != 0)
            return out;
        // The stream must finish in a single call, so the room exceeds the input: 800 bytes get
        // 800 + 100 + 1024 = 1924.
        out.resize(data.size() + data.size() / 8 + 1024);
        z.next_in = data.data();
        z.avail_in = static_cast<unsigned>(data.size());
        z.next_out = out.data();
        z.avail_out = static_cast<unsigned>(out.size());
        const int r = deflate_(&z, kFinish);
        // Even empty input yields a non-empty Deflate stream, so an empty vector means failure.
        out.resize(r == kStreamEnd ? z.total_out : 0);
        deflateEnd_(&z);
        return out;
    }

    // Raw inflate into `out` (sized by the caller). Returns the bytes made,
    // or -1 when zlib does not reach the end of the stream.
    long decompress(const uint8_t* data, size_t size, uint8_t* out, size_t room) const
    {
        ZStream z = {};
        // The largest window, 15, also decodes streams that were made with a smaller one.
        if (inflateInit2_(&z, -15, version_(), sizeof z) != 0)
            return -1;
        z.next_in = data;
        z.avail_in = static_cast<unsigned>(size);
        z.next_out = out;
        z.avail_out = static_cast<unsigned>(room);
        // One call has to do it all: with too little room or truncated data the end is not
        // reached, and the result is -1.
        const int r = inflate_(&z, kFinish);
        const long made = r == kStreamEnd ? static_cast<long>(z.total_out) : -1;
        inflateEnd_(&z);
        return made;
    }

private:
    template <class F>
    F proc(const char* name) const
    {
        // A name the DLL does not export gives null, which loaded() reports. The compiler cannot
        // check F against the real function, so each signature must be right where proc is called.
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll_, name)));
    }

    HMODULE dll_ = nullptr;
    const char* (*version_)() = nullptr;
    int (*deflateInit2_)(ZStream*, int, int, int, int, int, const char*, int) = nullptr;
    int (*deflate_)(ZStream*, int) = nullptr;
    int (*deflateEnd_)(ZStream*) = nullptr;
    int (*inflateInit2_)(ZStream*, int, const char*, int) = nullptr;
    int (*inflate_)(ZStream*, int) = nullptr;
    int (*inflateEnd_)(ZStream*) = nullptr;
};

} // namespace qvtest
