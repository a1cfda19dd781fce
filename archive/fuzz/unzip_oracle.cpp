/*
 * Wraps packed bytes in a one-member zip built in memory, then has the unzip program found on the
 * PATH unpack it, so its output can serve as a reference. OneMemberZip lays out the archive
 * without checking the data against the size and CRC it records. UnzipMember writes such an
 * archive to a temporary file, runs unzip on it and collects its standard output through a pipe.
 * Both use the same member name, so the name asked for matches the one stored.
 */
#include "unzip_oracle.h"

#include "../tests/le_bytes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace qvfuzz {

namespace {

using qvtest::Put16;
using qvtest::Put32;

const char kMemberName[] = "member.bin";

} // namespace

std::vector<uint8_t> OneMemberZip(const OneMember& m, const uint8_t* data, size_t packed)
{
    const uint32_t nameLength = sizeof kMemberName - 1;
    const uint32_t packedSize = static_cast<uint32_t>(packed);
    std::vector<uint8_t> zip;
    // local header
    Put32(zip, 0x04034B50);
    Put16(zip, m.version);
    Put16(zip, m.flags);
    Put16(zip, m.method);
    Put16(zip, 0);
    Put16(zip, 0x21);
    Put32(zip, m.crc);
    Put32(zip, packedSize);
    Put32(zip, m.size);
    Put16(zip, nameLength);
    // Only the local header has an extra field; the central entry records none. With extra = 4 the
    // packed data starts at 30 + 10 + 4 = 44.
    Put16(zip, m.extra);
    zip.insert(zip.end(), kMemberName, kMemberName + nameLength);
    zip.insert(zip.end(), m.extra, 0);
    zip.insert(zip.end(), data, data + packed);
    // The gap is not counted in packedSize, so a decoder that runs past the packed data meets
    // gapByte before the central directory.
    zip.insert(zip.end(), m.gap, m.gapByte);
    // central directory
    const uint32_t central = static_cast<uint32_t>(zip.size());
    Put32(zip, 0x02014B50);
    Put16(zip, m.version);
    Put16(zip, m.version);
    Put16(zip, m.flags);
    Put16(zip, m.method);
    Put16(zip, 0);
    Put16(zip, 0x21);
    Put32(zip, m.crc);
    Put32(zip, packedSize);
    Put32(zip, m.size);
    Put16(zip, nameLength);
    for (int i = 0; i < 4; ++i)
        Put16(zip, 0);
    Put32(zip, m.attributes);
    Put32(zip, 0);
    zip.insert(zip.end(), kMemberName, kMemberName + nameLength);
    // Taken before the end record is appended, which must not count towards the directory's size.
    const uint32_t centralSize = static_cast<uint32_t>(zip.size()) - central;
    // end record
    Put32(zip, 0x06054B50);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, 1);
    Put16(zip, 1);
    Put32(zip, centralSize);
    Put32(zip, central);
    Put16(zip, 0);
    return zip;
}

bool UnzipMember(const std::vector<uint8_t>& zip, const char* tag, size_t cap, std::vector<uint8_t>& out, int* status)
{
    out.clear();
    if (status)
        *status = -1;
    const std::string path = "/tmp/qvfuzz-" + std::string(tag) + "-" + std::to_string(getpid()) + ".zip";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = fwrite(zip.data(), 1, zip.size(), f) == zip.size();
    // fclose comes first in the test so the file is closed even after a short write; it also
    // reports a failed flush.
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
                    const_cast<char*>(path.c_str()), const_cast<char*>(kMemberName), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "unzip", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or read would never see end of file.
    close(pipeFds[1]);
    if (spawned == 0) {
        static uint8_t chunk[65536];
        for (;;) {
            const ssize_t got = read(pipeFds[0], chunk, sizeof chunk);
            if (got <= 0)
                break;
            out.insert(out.end(), chunk, chunk + got);
            // Checked after the append, so out can exceed cap by up to one chunk. The killed child
            // is still reaped below and leaves status at -1.
            if (out.size() > cap) {
                kill(child, SIGKILL);
                break;
            }
        }
        int wstatus = 0;
        waitpid(child, &wstatus, 0);
        if (status)
            *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    close(pipeFds[0]);
    // True means only that unzip was started; its exit code is in status.
    return spawned == 0;
}

} // namespace qvfuzz
