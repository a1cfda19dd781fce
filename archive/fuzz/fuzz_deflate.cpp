// Raw Deflate and Deflate64 through the inflate core. Byte 0: bit 0 selects
// Deflate64; bits 1..7 give the size of the input pieces (0: all at once).
// Deflate streams that the host's zlib decodes must decode here to the
// same bytes; Deflate64 streams that Info-ZIP's unzip (an inflate of its
// own) decodes without error, within the stream's bytes, likewise.
#include "decoders/raw_inflate.h"

#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

const size_t kCapacity = 16u << 20;   // output bytes compared

// zlib's raw inflate: true when the stream ends properly; out keeps the
// first kCapacity bytes.
bool zlibInflate(const uint8_t* in, size_t size, std::vector<uint8_t>& out, size_t* total)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -15) != Z_OK)
        abort();
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(size);
    std::vector<uint8_t> chunk(1 << 16);
    int r;
    *total = 0;
    do {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        r = inflate(&z, Z_NO_FLUSH);
        const size_t n = chunk.size() - z.avail_out;
        if (out.size() < kCapacity)
            out.insert(out.end(), chunk.data(), chunk.data() + (n < kCapacity - out.size() ? n : kCapacity - out.size()));
        *total += n;
    } while (r == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

void put16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void put32(std::vector<uint8_t>& v, uint32_t x)
{
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}

// A one-member ZIP whose member (method 9) holds the stream.
std::vector<uint8_t> deflate64Zip(const uint8_t* in, size_t n, uint32_t size, uint32_t crc)
{
    static const char name[] = "member.bin";
    const uint32_t nameLength = sizeof name - 1;
    std::vector<uint8_t> zip;
    put32(zip, 0x04034B50);
    put16(zip, 21);
    put16(zip, 0);
    put16(zip, 9);
    put16(zip, 0);
    put16(zip, 0x21);
    put32(zip, crc);
    put32(zip, static_cast<uint32_t>(n));
    put32(zip, size);
    put16(zip, nameLength);
    put16(zip, 0);
    zip.insert(zip.end(), name, name + nameLength);
    zip.insert(zip.end(), in, in + n);
    const uint32_t central = static_cast<uint32_t>(zip.size());
    put32(zip, 0x02014B50);
    put16(zip, 21);
    put16(zip, 21);
    put16(zip, 0);
    put16(zip, 9);
    put16(zip, 0);
    put16(zip, 0x21);
    put32(zip, crc);
    put32(zip, static_cast<uint32_t>(n));
    put32(zip, size);
    put16(zip, nameLength);
    for (int i = 0; i < 4; ++i)
        put16(zip, 0);
    put32(zip, 0);
    put32(zip, 0);
    zip.insert(zip.end(), name, name + nameLength);
    const uint32_t centralSize = static_cast<uint32_t>(zip.size()) - central;
    put32(zip, 0x06054B50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 1);
    put16(zip, 1);
    put32(zip, centralSize);
    put32(zip, central);
    put16(zip, 0);
    return zip;
}

// What `unzip -p` writes for the member of `zip` (at most kCapacity bytes)
// and its exit status; false when it cannot be run or writes more.
bool unzipMember(const std::vector<uint8_t>& zip, std::vector<uint8_t>& out, int* status)
{
    static const std::string path = "/tmp/qvfuzz-deflate64-" + std::to_string(getpid()) + ".zip";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = fwrite(zip.data(), 1, zip.size(), f) == zip.size();
    if (fclose(f) != 0 || !written)
        return false;
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    char* argv[] = {const_cast<char*>("unzip"), const_cast<char*>("-p"), const_cast<char*>("-qq"),
                    const_cast<char*>(path.c_str()), const_cast<char*>("member.bin"), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "unzip", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    out.clear();
    bool whole = true;
    *status = -1;
    if (spawned == 0) {
        static uint8_t chunk[65536];
        for (;;) {
            const ssize_t got = read(pipeFds[0], chunk, sizeof chunk);
            if (got <= 0)
                break;
            out.insert(out.end(), chunk, chunk + got);
            if (out.size() > kCapacity) {
                kill(child, SIGKILL);
                whole = false;
                break;
            }
        }
        int wstatus = 0;
        waitpid(child, &wstatus, 0);
        *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    close(pipeFds[0]);
    return spawned == 0 && whole;
}

// unzip's decoding of a Deflate64 stream, where it is a reference: it
// decodes the stream without error, to the size and CRC of its own output,
// and the same bytes come out with 8 bytes of 0x00 or of 0xFF behind the
// stream (no code took a bit past its end).
bool unzipDeflate64(const uint8_t* in, size_t n, std::vector<uint8_t>& out)
{
    static bool missing = false;
    if (missing)
        return false;
    int status = 0;
    if (!unzipMember(deflate64Zip(in, n, 0, 0), out, &status)) {
        if (out.size() > kCapacity)   // more than is compared
            return false;
        fprintf(stderr, "qvfuzz: unzip cannot be run: Deflate64 streams go without a reference decoder\n");
        missing = true;
        return false;
    }
    const uint32_t crc = static_cast<uint32_t>(crc32(0, out.data(), static_cast<uInt>(out.size())));
    for (const uint8_t fill : {0x00, 0xFF}) {
        std::vector<uint8_t> longer(in, in + n), other;
        longer.insert(longer.end(), 8, fill);
        if (!unzipMember(deflate64Zip(longer.data(), longer.size(), static_cast<uint32_t>(out.size()), crc), other,
                         &status) ||
            status != 0 || other != out)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool deflate64 = data[0] & 1;
    const size_t piece = data[0] >> 1;
    const uint8_t* in = data + 1;
    const size_t n = size - 1;

    qvtest::RawInflate ours(in, n, deflate64, piece);
    static std::vector<uint8_t> out(kCapacity);
    uint32_t count = 0;
    uint16_t r = 0;
    while (!ours.stream().lastBlock) {
        r = ours.block(out.data(), 0xFFFFFFFFu, &count, static_cast<uint32_t>(kCapacity));
        if (r)
            break;
    }
    if (r > 3)
        abort();

    static std::vector<uint8_t> theirs;
    theirs.clear();
    size_t total = 0;
    if (deflate64) {
        if (!unzipDeflate64(in, n, theirs))
            return 0;
        total = theirs.size();
    } else if (!zlibInflate(in, n, theirs, &total)) {
        return 0;
    }
    const char* reference = deflate64 ? "unzip" : "zlib";
    if (r != 0) {
        fprintf(stderr, "qvfuzz: %s decodes %zu bytes, inflate fails with %u after %u\n", reference, total, r, count);
        abort();
    }
    if (total != count) {
        fprintf(stderr, "qvfuzz: %s decodes %zu bytes, inflate %u\n", reference, total, count);
        abort();
    }
    if (!theirs.empty() && memcmp(theirs.data(), out.data(), theirs.size()) != 0) {
        fprintf(stderr, "qvfuzz: decoded bytes differ from %s's\n", reference);
        abort();
    }
    return 0;
}
