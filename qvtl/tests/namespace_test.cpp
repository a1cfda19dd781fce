/*
 * Checks how a program's namespace is chosen, first from install paths in the registry and then
 * from a namespace.txt in the folders above it, and how the name becomes a registry root. The
 * table tests call NamespaceResolver directly, some with its reads overridden. The RunningProgram
 * tests copy this executable below Program Files, start it with a switch and question it through
 * pipes, because the answer depends on where the running program lies and is cached in its
 * process. The tests write to shared registry keys and folders that the fixtures clear, so they
 * need rights to both and must not run side by side.
 */
#include <qvtl/Dll.h>
#include <qvtl/Namespace.h>
#include <qvtl/Str.h>
#include <qvtl/Win32Registry.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// The whole NS branch below this product key is deleted by the fixtures, so nothing worth keeping
// may be stored there on a test machine.
const wchar_t kNsKey[] = L"SOFTWARE\\Quovex\\NS";
// The test folders lie below this one, which is removed with its content afterwards. The file
// tables spell the name out again, so both must change together.
const wchar_t kMaker[] = L"QvtlTestMaker";

// ---- helpers ----

std::string bom(const std::wstring& text)
{
    // The two mark bytes come first, then each character with its low byte first. For example, "a"
    // becomes FF FE 61 00.
    std::string bytes("\xFF\xFE", 2);
    for (wchar_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

std::string utf16NoMark(const std::wstring& text) { return bom(text).substr(2); }

void makeFolders(const std::wstring& path)
{
    // The search starts at index 3 to skip the drive's own backslash. For C:\a\b the first pass
    // creates C:\a; the second finds no further backslash, so it creates the whole path and ends
    // the loop.
    for (size_t pos = path.find(L'\\', 3); ; pos = path.find(L'\\', pos + 1)) {
        // The result is ignored because the upper folders normally exist already, and creating
        // them again simply fails.
        CreateDirectoryW(path.substr(0, pos).c_str(), nullptr);
        if (pos == std::wstring::npos)
            break;
    }
}

void writeFile(const std::wstring& path, const std::string& bytes)
{
    makeFolders(path.substr(0, path.rfind(L'\\')));
    // CREATE_ALWAYS replaces an earlier file, which lets a test change the namespace while a
    // program is running.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but goes on.
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << path;
    DWORD written = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
}

// Removes a folder tree of files and folders.
void removeTree(const std::wstring& folder)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            // Every folder lists itself and its parent. Following them would recurse without end
            // or delete outside the tree.
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = folder + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &data));
        // The search is closed first because its open handle would keep the folder from going
        // away, and RemoveDirectoryW needs an empty folder.
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

std::wstring programFiles()
{
    // The root comes from the resolver, so the tests and the tested code agree on it. The trailing
    // backslash is taken off because callers add their own.
    NamespaceResolver resolver;
    return qv::path::removeTrailingBackslash(resolver.getProgramFilesDir());
}

std::wstring programFilesX86()
{
    NamespaceResolver resolver;
    return qv::path::removeTrailingBackslash(resolver.getProgramFilesX86Dir());
}

void clearNamespaceKeys()
{
    // Both registry views are cleared, since registerInstallPath can write to either. The path
    // given here must stay in step with kNsKey.
    for (DWORD view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        Win32Registry reg;
        reg.setViewFlags(view);
        reg.deleteTree(L"SOFTWARE\\Quovex", L"NS");
    }
}

void registerInstallPath(const std::wstring& name, const std::wstring& path, DWORD view = KEY_WOW64_32KEY,
                         DWORD type = REG_SZ)
{
    Win32Registry reg;
    reg.setViewFlags(view);
    const std::wstring key = std::wstring(kNsKey) + L"\\" + name + L"\\Tellwyn";
    ASSERT_TRUE(reg.createKeyPath(key));
    HKEY k = nullptr;
    // The key must be opened in the same view in which it was created, or the open could look in
    // the other branch of the registry.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE | view, &k));
    // The size is in bytes and includes the closing NUL: C:\P\A has 6 characters, so (6 + 1) * 2 =
    // 14 bytes are written.
    RegSetValueExW(k, L"InstallPath", 0, type, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * 2));
    RegCloseKey(k);
}

// ---- names and roots ----

TEST(NamespaceRegistryRoot, DefaultAndNamed)
{
    // An empty name gives the plain product key, with no NS level below it.
    EXPECT_EQ(L"SOFTWARE\\Quovex", getNamespaceRegistryRoot(L""));
    EXPECT_EQ(L"SOFTWARE\\Quovex\\NS\\abc", getNamespaceRegistryRoot(L"abc"));
}

// ---- install paths ----

class FixedInstallPaths : public NamespaceResolver {
public:
    // The given paths replace the registry, so the matching rules can be tested without writing
    // any keys.
    explicit FixedInstallPaths(std::map<std::wstring, std::wstring> paths) : m_paths(std::move(paths)) {}
    void readInstallPaths(std::map<std::wstring, std::wstring>& out) override { out.insert(m_paths.begin(), m_paths.end()); }
    // No Program Files folders: only install paths count.
    std::wstring getProgramFilesDir() override { return L""; }
    std::wstring getProgramFilesX86Dir() override { return L""; }

private:
    std::map<std::wstring, std::wstring> m_paths;
};

struct InstallCase {
    std::map<std::wstring, std::wstring> paths;
    const wchar_t* module;
    const wchar_t* expected;
};

class InstallPathMatch : public ::testing::TestWithParam<InstallCase> {};

TEST_P(InstallPathMatch, Table)
{
    FixedInstallPaths resolver(GetParam().paths);
    EXPECT_EQ(std::wstring(GetParam().expected), resolver.findNamespaceByInstallPath(GetParam().module));
}

// The folder of y lies inside that of x, so a module below B matches both and the longer path has
// to win.
const std::map<std::wstring, std::wstring> kNested = {{L"x", L"C:\\P\\A\\"}, {L"y", L"C:\\P\\A\\B\\"}};

// The closing backslash in each path keeps C:\P\AB\m.exe from matching C:\P\A\. Where two paths
// are equal apart from case, the order of the names decides: Y is 0x59 and x is 0x78, so Y comes
// first.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallPathMatch,
    ::testing::Values(InstallCase{kNested, L"C:\\P\\A\\B\\m.exe", L"y"},
                      InstallCase{kNested, L"C:\\P\\A\\m.exe", L"x"},
                      InstallCase{kNested, L"c:\\p\\a\\b\\M.EXE", L"y"},
                      InstallCase{kNested, L"C:\\P\\AB\\m.exe", L""},
                      InstallCase{kNested, L"D:\\P\\A\\B\\m.exe", L""},
                      // equal paths: the name that sorts first, upper case before lower case
                      InstallCase{{{L"b", L"C:\\P\\"}, {L"a", L"C:\\P\\"}}, L"C:\\P\\m.exe", L"a"},
                      InstallCase{{{L"x", L"C:\\P\\"}, {L"Y", L"C:\\P\\"}}, L"C:\\P\\m.exe", L"Y"},
                      InstallCase{{{L"x", L"C:\\P\\"}, {L"Y", L"c:\\p\\"}}, L"C:\\P\\m.exe", L"Y"},
                      // only the Windows letters A-Z fold
                      InstallCase{{{L"u", L"C:\\\u00c4\\"}}, L"C:\\\u00e4\\m.exe", L""}));

class NamespaceRegistry : public ::testing::Test {
protected:
    // Clearing before the test as well removes keys left behind by a run that was broken off.
    void SetUp() override { clearNamespaceKeys(); }
    void TearDown() override { clearNamespaceKeys(); }
};

TEST_F(NamespaceRegistry, InstallPathsAreReadFromThe32BitView)
{
    // A registry key name can have at most 255 characters, so this one shows that the longest name
    // is read whole.
    const std::wstring longName(255, L'n');
    registerInstallPath(L"x", L"C:\\P\\A");
    registerInstallPath(L"y", L"C:\\P\\A\\B\\");
    registerInstallPath(L"empty", L"");
    registerInstallPath(L"expand", L"%ProgramFiles%\\Z", KEY_WOW64_32KEY, REG_EXPAND_SZ);
    registerInstallPath(L"native", L"C:\\Native\\", KEY_WOW64_64KEY);
    registerInstallPath(longName, L"C:\\Long\\");
    Win32Registry reg;
    reg.setViewFlags(KEY_WOW64_32KEY);
    // A name without the Tellwyn subkey has no install path and must not appear in the result.
    ASSERT_TRUE(reg.createKeyPath(std::wstring(kNsKey) + L"\\noTellwyn"));

    NamespaceResolver resolver;
    std::map<std::wstring, std::wstring> paths;
    resolver.readInstallPaths(paths);
    // The path of x gains a backslash, while y keeps its single one. The expandable text stays
    // unexpanded, and the empty path and the one from the 64-bit view are left out.
    const std::map<std::wstring, std::wstring> expected = {{L"x", L"C:\\P\\A\\"},
                                                           {L"y", L"C:\\P\\A\\B\\"},
                                                           {L"expand", L"%ProgramFiles%\\Z\\"},
                                                           {longName, L"C:\\Long\\"}};
    EXPECT_EQ(expected, paths);

    EXPECT_EQ(L"y", resolver.findNamespaceByInstallPath(L"C:\\P\\A\\B\\m.exe"));
    EXPECT_EQ(L"x", resolver.findNamespaceByInstallPath(L"C:\\P\\A\\m.exe"));
    EXPECT_EQ(L"", resolver.findNamespaceByInstallPath(L"C:\\P\\AB\\m.exe"));
    EXPECT_EQ(L"", resolver.findNamespaceByInstallPath(L"C:\\Native\\m.exe"));
    EXPECT_EQ(longName, resolver.findNamespaceByInstallPath(L"C:\\Long\\m.exe"));
}

TEST_F(NamespaceRegistry, NoBranchGivesNoPaths)
{
    NamespaceResolver resolver;
    std::map<std::wstring, std::wstring> paths;
    resolver.readInstallPaths(paths);
    EXPECT_TRUE(paths.empty());
}

// ---- namespace.txt under Program Files ----

enum Root { PF, PF86 };

struct FileCase {
    std::vector<std::pair<std::wstring, std::string>> files;  // folder below the root, content
    Root root;
    const wchar_t* module;  // below the root
    std::wstring expected;
};

class NamespaceFile : public ::testing::TestWithParam<FileCase> {
protected:
    void TearDown() override
    {
        // Both roots are cleaned whichever one the case used. The file directly in the root is
        // deleted on its own because it lies outside the maker folder.
        for (const std::wstring& root : {programFiles(), programFilesX86()}) {
            removeTree(root + L"\\" + kMaker);
            DeleteFileW((root + L"\\namespace.txt").c_str());
        }
    }
};

TEST_P(NamespaceFile, Table)
{
    const auto& c = GetParam();
    const std::wstring root = c.root == PF ? programFiles() : programFilesX86();
    // With an empty root the paths below would begin with a backslash and the files would land at
    // the top of the current drive.
    ASSERT_FALSE(root.empty());
    // An empty folder name in the table puts the file in the root itself.
    for (const auto& file : c.files)
        writeFile(qv::path::join(root + L"\\" + file.first, L"namespace.txt"), file.second);
    NamespaceResolver resolver;
    EXPECT_EQ(c.expected, resolver.findNamespaceUnderProgramFiles(root + L"\\" + c.module));
}

// The walk from here tries bin, then Product, then QvtlTestMaker. A file in the Program Files root
// does not count.
const wchar_t kBin[] = L"QvtlTestMaker\\Product\\bin\\m.exe";

// Only text with the FF FE mark is read. The UTF-8 mark is a separate literal because "\xBFabc"
// would be taken as one long hex escape. Of 299 letters the first 255 are kept, and the odd last
// byte after "ab" is dropped as half a character. Line ends stay in the name here.
INSTANTIATE_TEST_SUITE_P(
    Cases, NamespaceFile,
    ::testing::Values(
        FileCase{{{L"QvtlTestMaker\\Product", bom(L"abc")}}, PF, kBin, L"abc"},
        FileCase{{{L"QvtlTestMaker\\Product", utf16NoMark(L"abc")}}, PF, kBin, L""},
        FileCase{{{L"QvtlTestMaker\\Product", "abc"}}, PF, kBin, L""},
        FileCase{{{L"QvtlTestMaker\\Product", "\xEF\xBB\xBF" "abc"}}, PF, kBin, L""},
        FileCase{{{L"QvtlTestMaker\\Product\\bin", bom(L"near")}, {L"QvtlTestMaker\\Product", bom(L"far")}}, PF,
                 kBin, L"near"},
        // an empty file does not stop the walk
        FileCase{{{L"QvtlTestMaker\\Product\\bin", bom(L"")}, {L"QvtlTestMaker\\Product", bom(L"far")}}, PF, kBin,
                 L"far"},
        FileCase{{{L"QvtlTestMaker", bom(L"stop")}}, PF, kBin, L"stop"},
        FileCase{{{L"", bom(L"root")}}, PF, kBin, L""},
        FileCase{{{L"", bom(L"root")}}, PF, L"m.exe", L""},
        FileCase{{{L"QvtlTestMaker", bom(L"maker")}}, PF, L"QvtlTestMaker\\m.exe", L"maker"},
        FileCase{{{L"QvtlTestMaker\\Product", bom(L"line\r\n")}}, PF, kBin, L"line\r\n"},
        FileCase{{{L"QvtlTestMaker\\Product", bom(std::wstring(299, L'q'))}}, PF, kBin, std::wstring(255, L'q')},
        FileCase{{{L"QvtlTestMaker\\Product", "\xFF\xFE"}}, PF, kBin, L""},
        FileCase{{{L"QvtlTestMaker\\Product", bom(L"ab") + "c"}}, PF, kBin, L"ab"},
        // The name ends at its first NUL, as a string read gives it.
        FileCase{{{L"QvtlTestMaker\\Product", bom(std::wstring(L"x\0y", 3))}}, PF, kBin, L"x"},
        FileCase{{{L"QvtlTestMaker\\Product", bom(std::wstring(L"abc\0", 4))}}, PF, kBin, L"abc"},
        FileCase{{{L"QvtlTestMaker\\Product\\bin", bom(std::wstring(L"\0x", 2))}, {L"QvtlTestMaker\\Product", bom(L"far")}},
                 PF, kBin, L"far"},
        FileCase{{{L"QvtlTestMaker\\Product", bom(L"lower")}}, PF, L"qvtltestmaker\\PRODUCT\\bin\\m.exe",
                 L"lower"},
        FileCase{{{L"QvtlTestMaker\\Product", bom(L"x86")}}, PF86, kBin, L"x86"}));

TEST(NamespaceFileWalk, StopsAtTheDriveOutsideTheStopFolder)
{
    // The override finds nothing in any folder, so the walk runs to its end and the list shows
    // each folder in the order it was tried.
    struct Recorder : NamespaceResolver {
        std::vector<std::wstring> folders;
        std::wstring readNamespaceFile(const std::wstring& folder) override
        {
            folders.push_back(folder);
            return L"";
        }
    } resolver;
    // The stop folder is on another drive and is never met, so the walk ends after the bare "C:".
    EXPECT_EQ(L"", resolver.findNamespaceFile(L"C:\\a\\b\\m.exe", L"D:\\x"));
    EXPECT_EQ((std::vector<std::wstring>{L"C:\\a\\b", L"C:\\a", L"C:"}), resolver.folders);

    resolver.folders.clear();
    // The stop folder matches whatever its case, and it is itself still read before the walk ends.
    EXPECT_EQ(L"", resolver.findNamespaceFile(L"C:\\a\\b\\m.exe", L"c:\\A"));
    EXPECT_EQ((std::vector<std::wstring>{L"C:\\a\\b", L"C:\\a"}), resolver.folders);
}

// ---- the namespace of a running program ----

// A copy of this program, started from a folder below Program Files, that
// answers "get" with its module namespace and registry root.
class Probe {
public:
    explicit Probe(const std::wstring& exe)
    {
        // The TRUE makes the pipe handles inheritable, which the child needs for its standard
        // input and output.
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        HANDLE childIn = nullptr, childOut = nullptr;
        CreatePipe(&childIn, &m_in, &sa, 0);
        CreatePipe(&m_out, &childOut, &sa, 0);
        // The parent's ends are kept from the child. If the child held its own copy of this write
        // end, its input would never end when the parent closes it.
        SetHandleInformation(m_in, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(m_out, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = childIn;
        si.hStdOutput = childOut;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        // The path runs through Program Files, so it needs quotes because of the space.
        std::wstring cmd = L"\"" + exe + L"\" --namespace-probe";
        // CreateProcessW may write into the command line, so it gets a modifiable string.
        m_started = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &m_pi);
        // The child has its own copies now. If the parent kept this writing end of the output open
        // too, a read after the child's death would wait forever.
        CloseHandle(childIn);
        CloseHandle(childOut);
    }
    ~Probe()
    {
        // The order matters: closing the input ends the child's read loop, and only then can the
        // wait succeed. The program file can be deleted in TearDown only once the process has
        // gone.
        CloseHandle(m_in);
        if (m_started) {
            WaitForSingleObject(m_pi.hProcess, 30000);
            CloseHandle(m_pi.hProcess);
            CloseHandle(m_pi.hThread);
        }
        CloseHandle(m_out);
    }
    bool started() const { return m_started != FALSE; }

    // Returns the answer's words, decoded.
    std::vector<std::wstring> ask(const char* command)
    {
        DWORD n = 0;
        WriteFile(m_in, command, static_cast<DWORD>(strlen(command)), &n, nullptr);
        WriteFile(m_in, "\n", 1, &n, nullptr);
        std::string line;
        char c;
        // Reading one byte at a time stops exactly at the end of the line. The carriage return
        // that text output adds on Windows is dropped.
        while (ReadFile(m_out, &c, 1, &n, nullptr) && n == 1 && c != '\n')
            if (c != '\r')
                line += c;
        // Starting with one empty word means that a blank answer, or one that begins with a space,
        // still yields an empty first word.
        std::vector<std::wstring> words(1);
        for (size_t i = 0; i < line.size(); i += 4) {
            if (line[i] == ' ') {
                words.emplace_back();
                // Together with the loop's step of 4 this moves one place past the space. For a
                // space at index 0 the unsigned value wraps around and comes back to 1.
                i -= 3;
                continue;
            }
            words.back() += static_cast<wchar_t>(std::stoul(line.substr(i, 4), nullptr, 16));
        }
        return words;
    }

private:
    HANDLE m_in = nullptr, m_out = nullptr;
    PROCESS_INFORMATION m_pi = {};
    BOOL m_started = FALSE;
};

class RunningProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        clearNamespaceKeys();
        m_product = programFiles() + L"\\" + kMaker + L"\\Product";
        m_exe = m_product + L"\\bin\\qvtl_namespace_probe.exe";
        makeFolders(m_product + L"\\bin");
        // The copy is this test program itself, placed below Program Files because the namespace
        // search starts from the path of the running executable.
        ASSERT_TRUE(CopyFileW(qv::dll::getModuleFileName(nullptr).c_str(), m_exe.c_str(), FALSE));
    }
    void TearDown() override
    {
        clearNamespaceKeys();
        removeTree(programFiles() + L"\\" + kMaker);
    }
    // The file lies one folder above the program, so it is found only by walking up from bin.
    std::wstring nsFile() const { return m_product + L"\\namespace.txt"; }
    std::wstring m_product, m_exe;
};

TEST_F(RunningProgram, FoundNamespaceIsCachedEmptyIsNot)
{
    Probe probe(m_exe);
    ASSERT_TRUE(probe.started());
    EXPECT_EQ((std::vector<std::wstring>{L"", L"SOFTWARE\\Quovex"}), probe.ask("get"));

    // The same process is asked again. It sees the new file, so the empty answer before was not
    // kept.
    writeFile(nsFile(), bom(L"abc"));
    EXPECT_EQ((std::vector<std::wstring>{L"abc", L"SOFTWARE\\Quovex\\NS\\abc"}), probe.ask("get"));

    writeFile(nsFile(), bom(L"xyz"));
    // The registry normally comes before the file. Neither this entry nor the changed file alters
    // the answer, because the found name is cached.
    registerInstallPath(L"reg", m_product);
    EXPECT_EQ((std::vector<std::wstring>{L"abc", L"SOFTWARE\\Quovex\\NS\\abc"}), probe.ask("get"));
}

TEST_F(RunningProgram, ThreadsAgreeOnTheNamespace)
{
    writeFile(nsFile(), bom(L"threads"));
    Probe probe(m_exe);
    ASSERT_TRUE(probe.started());
    // The probe prints the name only if all eight threads got the same one. A blank line would
    // come back as one empty word.
    EXPECT_EQ((std::vector<std::wstring>{L"threads"}), probe.ask("threads"));
}

TEST_F(RunningProgram, InstallPathComesBeforeTheFile)
{
    writeFile(nsFile(), bom(L"file"));
    registerInstallPath(L"reg", m_product);
    Probe probe(m_exe);
    ASSERT_TRUE(probe.started());
    // The first word is the namespace. Indexing it is valid even for a blank answer, since the
    // list is never empty.
    EXPECT_EQ(L"reg", probe.ask("get")[0]);
}

// RunningProgram is already a test class, so only the parameter interface is added, not
// TestWithParam, which would bring in a second test base.
class RejectedName : public RunningProgram, public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(RejectedName, FromFile)
{
    writeFile(nsFile(), bom(GetParam()));
    Probe probe(m_exe);
    ASSERT_TRUE(probe.started());
    EXPECT_EQ((std::vector<std::wstring>{L"", L"SOFTWARE\\Quovex"}), probe.ask("get"));
}

// A dot, slash or backslash anywhere in the name rejects it as a whole: "abc." is not shortened to
// "abc".
INSTANTIATE_TEST_SUITE_P(Names, RejectedName, ::testing::Values(L"a.b", L"a/b", L"a\\b", L".", L"abc."));

TEST_F(RunningProgram, RejectedNameFromRegistry)
{
    registerInstallPath(L"a.b", m_product);
    Probe probe(m_exe);
    ASSERT_TRUE(probe.started());
    EXPECT_EQ(L"", probe.ask("get")[0]);
}

// ---- probe side ----

std::string hex(const std::wstring& text)
{
    std::string out;
    char digits[8];
    for (wchar_t c : text) {
        // Each character takes exactly four digits, so "a" becomes 0061. The reader cuts the
        // answer at this fixed width, and an empty name gives no digits at all.
        snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(c));
        out += digits;
    }
    return out;
}

int runProbe()
{
    char line[64];
    // The loop ends when the parent closes its end of the pipe, and this is how the probe is told
    // to quit.
    while (fgets(line, sizeof line, stdin)) {
        if (strncmp(line, "get", 3) == 0) {
            // An empty namespace leaves a space at the start of the line, which the reader takes
            // as an empty first word.
            printf("%s %s\n", hex(getModuleNamespace(nullptr)).c_str(), hex(getModuleRegistryRoot(nullptr)).c_str());
        } else if (strncmp(line, "threads", 7) == 0) {
            // The vector has its full size before any thread starts, so the references stay valid.
            // Each thread writes only its own element and no lock is needed.
            std::vector<std::wstring> results(8);
            std::vector<std::thread> threads;
            for (auto& r : results)
                threads.emplace_back([&r] { r = getModuleNamespace(nullptr); });
            for (auto& t : threads)
                t.join();
            bool same = true;
            for (auto& r : results)
                same = same && r == results[0];
            printf("%s\n", same ? hex(results[0]).c_str() : "");
        } else {
            // An unknown command still gets a line, as the parent would otherwise wait for an
            // answer.
            printf("\n");
        }
        // Output to a pipe is held in a buffer, so without the flush the parent would wait for an
        // answer that was never sent.
        fflush(stdout);
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    // The switch is checked before the test framework starts, so a probe never runs the tests and
    // writes nothing but answers to its output.
    if (argc == 2 && wcscmp(argv[1], L"--namespace-probe") == 0)
        return runProbe();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
