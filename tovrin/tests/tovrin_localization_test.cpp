// Texts, dialogs and message boxes in the language of the system locale that
// Wine takes from LC_ALL (the ctest entry names the locale id it expects).
#include "LauncherResult.h"
#include "Localization.h"
#include "resource.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{
// A language's resources sit at the English id plus uOffset, for dialogs as well as texts: French
// text 103 is 2103.
struct Language
{
    const char* name;
    UINT uOffset;
    const wchar_t* szJarCorrupted;  // text 103
    const wchar_t* szPreparing;     // text 1012
};

// English must stay first, since systemLanguage() falls back to element 0. The steps of 2000 keep
// the ranges apart: French texts run from 2000 to 3116, below the Finnish start at 4000.
const Language kLanguages[] = {
    {"English", 0, L"JAR corrupted.", L"Preparing installation..."},
    {"French", 2000, L"Fichier JAR endommagé.", L"Préparation de l'installation..."},
    {"Finnish", 4000, L"JAR-tiedosto on vioittunut.", L"Valmistellaan asennusta..."},
    {"German", 6000, L"Die JAR-Datei ist beschädigt.", L"Installation wird vorbereitet..."},
    {"Japanese", 8000, L"JAR ファイルが破損しています。", L"インストールを準備しています..."},
    {"Swedish", 10000, L"JAR-filen är skadad.", L"Installationen förbereds..."},
    {"Chinese", 12000, L"JAR 文件已损坏。", L"正在准备安装..."},
    {"Italian", 14000, L"File JAR danneggiato.", L"Preparazione dell'installazione..."},
    {"Spanish", 16000, L"Archivo JAR dañado.", L"Preparando la instalación..."},
};

// Every text id; 1049 and 1116 exist in English only.
const UINT kTextIds[] = {0,    4,    10,   99,   103,  300,  301,  302,  303,  503,  1001, 1002, 1003,
                         1004, 1005, 1010, 1011, 1012, 1013, 1014, 1040, 1042, 1043, 1045, 1046, 1047,
                         1048, 1049, 1100, 1101, 1102, 1103, 1104, 1105, 1110, 1111, 1112, 1113, 1114,
                         1115, 1116};
// These ids must be looked up without a language offset.
bool englishOnly(UINT uId) { return uId == 1049 || uId == 1116; }

const UINT kRestartBoxTextContinue = 1116;

// Reads exactly the id it is given, with no choice of language and no fallback, so a missing text
// shows up as an empty string.
std::wstring wideString(UINT uId)
{
    const wchar_t* text = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the resource itself instead of
    // copying. That text need not end in a null, so the string is built from the returned length.
    int n = LoadStringW(g_hInstance, uId, reinterpret_cast<LPWSTR>(&text), 0);
    return n > 0 ? std::wstring(text, n) : std::wstring();
}

// Converts in two passes, one to measure and one to fill. If lossy is given, it receives whether a
// character had to be replaced by the default character.
std::string toAnsi(const std::wstring& text, bool* lossy = nullptr)
{
    BOOL usedDefault = FALSE;
    // The explicit length keeps the terminating null out of the count, so the result compares
    // equal to plain strings.
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                lossy ? &usedDefault : nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr,
                        lossy ? &usedDefault : nullptr);
    if (lossy)
        *lossy = usedDefault != FALSE;
    return out;
}

std::string localized(UINT uId)
{
    char szText[1000];
    // The marker makes a failed lookup differ from an empty text in the comparisons.
    return localize(uId, szText, sizeof(szText)) ? std::string(szText) : std::string("(none)");
}

// The language the system locale selects.
const Language& systemLanguage()
{
    const UINT uOffset = GetLanguageOffset(GetSystemDefaultLCID());
    for (const Language& language : kLanguages)
        if (language.uOffset == uOffset)
            return language;
    return kLanguages[0];
}

class Localization : public testing::Test
{
protected:
    // Runs once before the first test of the suite; wideString() and the dialog tests load their
    // resources through this handle.
    static void SetUpTestSuite() { g_hInstance = GetModuleHandleA(nullptr); }
};

TEST_F(Localization, WineGaveTheExpectedLocale)
{
    // Holds the locale id in decimal, as atoi() reads it.
    const char* expected = getenv("QV_EXPECT_LCID");
    if (expected == nullptr)
        GTEST_SKIP() << "no locale named";
    // LANGIDFROMLCID drops the sort order bits, so only the 16-bit language id is compared.
    EXPECT_EQ(static_cast<LCID>(atoi(expected)), LANGIDFROMLCID(GetSystemDefaultLCID()));
}

TEST(LanguageOffset, ByLocaleId)
{
    EXPECT_EQ(2000u, GetLanguageOffset(1036));
    EXPECT_EQ(4000u, GetLanguageOffset(1035));
    EXPECT_EQ(6000u, GetLanguageOffset(1031));
    EXPECT_EQ(8000u, GetLanguageOffset(1041));
    EXPECT_EQ(10000u, GetLanguageOffset(1053));
    EXPECT_EQ(12000u, GetLanguageOffset(2052));
    EXPECT_EQ(14000u, GetLanguageOffset(1040));
    EXPECT_EQ(16000u, GetLanguageOffset(1034));
    // Only the low 16 bits count.
    EXPECT_EQ(2000u, GetLanguageOffset(MAKELCID(1036, SORT_DEFAULT) | 0x10000));
    // Traditional Chinese and modern Spanish get English.
    EXPECT_EQ(0u, GetLanguageOffset(1028));
    // 3082 and 1034 share the primary language 0x0A but give 0 and 16000, so the whole language id
    // decides, not the primary language alone.
    EXPECT_EQ(0u, GetLanguageOffset(3082));
    EXPECT_EQ(0u, GetLanguageOffset(1033));
    EXPECT_EQ(0u, GetLanguageOffset(2057));
    EXPECT_EQ(0u, GetLanguageOffset(0));
}

TEST_F(Localization, TextsOfTheSystemLanguage)
{
    const Language& language = systemLanguage();
    // On a French system this expects 103 + 2000 = 2103.
    EXPECT_EQ(103 + language.uOffset, GetLocalizedResourceId(103));
    // The expected wide text goes through the same ANSI code page that the narrow text uses, so
    // the bytes can be compared.
    EXPECT_EQ(toAnsi(language.szJarCorrupted), localized(103)) << language.name;
    EXPECT_EQ(toAnsi(language.szPreparing), localized(IDS_PROGRESS_STEP1)) << language.name;
}

TEST_F(Localization, EnglishOnlyTextsFallBack)
{
    // The expected text is read at the plain id. On a French system 1116 + 2000 has no text, and
    // localize() must still deliver the English one.
    EXPECT_EQ(toAnsi(wideString(kRestartBoxTextContinue)), localized(kRestartBoxTextContinue));
    // Position 0 means that the text starts with this phrase.
    EXPECT_EQ(0u, localized(kRestartBoxTextContinue).find("You need to restart your computer"));
    EXPECT_EQ(0u, localized(IDS_COUNTDOWN_TEXT_CONTINUE).find("You need to restart your computer"));
}

TEST_F(Localization, TextIsCutToTheBuffer)
{
    // Room for four bytes and the terminating null.
    char szText[5];
    // A text that is cut still counts as success.
    ASSERT_TRUE(localize(IDS_LAUNCHER_CAPTION, szText, sizeof(szText)));
    // The cut is made after the conversion because the limit counts bytes, not characters; in a
    // multibyte code page four bytes can be fewer than four characters.
    EXPECT_EQ(toAnsi(wideString(GetLocalizedResourceId(IDS_LAUNCHER_CAPTION))).substr(0, 4), szText);
}

// Every text of the system language reaches the narrow callers whole: it
// converts to the ANSI code page without loss and fits 1000 bytes.
TEST_F(Localization, TextsFitTheNarrowBuffers)
{
    for (UINT uId : kTextIds)
    {
        // English-only ids are taken as they are, because the shifted id may have no text.
        const std::wstring wide = wideString(englishOnly(uId) ? uId : GetLocalizedResourceId(uId));
        bool lossy = true;
        const std::string ansi = toAnsi(wide, &lossy);
        EXPECT_FALSE(lossy) << uId;
        // At most 999 bytes, which leaves one for the null in the buffer of localized().
        EXPECT_LT(ansi.size(), 1000u) << uId;
        EXPECT_EQ(ansi, localized(uId)) << uId;
    }
}

// Each language holds every text at its offset, whatever the system's.
TEST_F(Localization, EveryLanguageHasEveryText)
{
    for (const Language& language : kLanguages)
    {
        for (UINT uId : kTextIds)
        {
            // An empty string stands for a text that the resources lack.
            const bool present = !wideString(uId + language.uOffset).empty();
            // Checks absence too: French 1048 must exist at 3048, while 1049 must not exist at
            // 3049. Translating an English-only text therefore also means changing englishOnly().
            EXPECT_EQ(language.uOffset == 0 || !englishOnly(uId), present) << language.name << " " << uId;
        }
        EXPECT_EQ(language.szJarCorrupted, wideString(103 + language.uOffset));
        EXPECT_EQ(language.szPreparing, wideString(IDS_PROGRESS_STEP1 + language.uOffset));
        // The usage box shows the two halves one after the other.
        const std::wstring usage =
            wideString(IDS_USAGE_1 + language.uOffset) + wideString(IDS_USAGE_2 + language.uOffset);
        EXPECT_NE(std::wstring::npos, usage.find(L"tovrn.exe /J:")) << language.name;
        EXPECT_NE(std::wstring::npos, usage.find(L" start /wait tovrn.exe qvma.jar\n")) << language.name;
    }
}

TEST_F(Localization, EnglishUsageText)
{
    const std::wstring usage = wideString(IDS_USAGE_1) + wideString(IDS_USAGE_2);
    EXPECT_EQ(0u, usage.find(L"Standard Usage:\n tovrn.exe <jar-file> [/U] [/F] [/Q]\n\nParameters:\n"));
    EXPECT_NE(std::wstring::npos, usage.find(L"Exit codes:\t 0 = installation completed succesfully\n"));
    EXPECT_NE(std::wstring::npos,
              usage.find(L"\t\t  /R:SOFTWARE\\Company\\Product\\Tovrin (jar-file is removed after\n"));
    EXPECT_NE(std::wstring::npos, usage.find(L"Examples:\n tovrn \\\\server\\share\\qvma.jar /U\n"));
}

// ------------------------------------------------------------------ dialogs

// The templates of every language are read through Unicode windows: Wine
// hands an ANSI dialog's controls their texts in the ANSI code page.

INT_PTR CALLBACK quietDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// The zeroed buffer gives an empty string if the control doesn't exist.
std::wstring controlText(HWND hDialog, int nId)
{
    wchar_t text[2000] = {};
    GetDlgItemTextW(hDialog, nId, text, 2000);
    return text;
}

// Pairs a control with the text its template should hold. uText is the English id; createDialog()
// adds the language offset.
struct ControlText
{
    int nControl;
    UINT uText;
};

// The dialog of the language with its template texts checked.
HWND createDialog(UINT uDialog, const Language& language, const std::vector<ControlText>& texts)
{
    // The dialog is modeless, so the call returns at once and the caller must destroy the window.
    HWND hDialog = CreateDialogParamW(g_hInstance, MAKEINTRESOURCEW(uDialog + language.uOffset), NULL,
                                      quietDialogProc, 0);
    // An ASSERT can't be used in a function that returns a value, so callers check the handle
    // themselves before going on.
    EXPECT_NE(nullptr, hDialog) << language.name << " error " << GetLastError();
    for (const ControlText& t : texts)
        EXPECT_EQ(wideString(t.uText + language.uOffset), controlText(hDialog, t.nControl))
            << language.name << " control " << t.nControl;
    return hDialog;
}

TEST_F(Localization, ProgressDialogInEveryLanguage)
{
    for (const Language& language : kLanguages)
    {
        HWND hDialog = createDialog(IDD_PROGRESS, language,
                                    {{IDC_PROGRESS_HEADLINE, IDS_PROGRESS_HEADLINE},
                                     {IDC_PROGRESS_STEP1, IDS_PROGRESS_STEP1},
                                     {IDC_PROGRESS_STEP2, IDS_PROGRESS_STEP2},
                                     {IDC_PROGRESS_STEP3, IDS_PROGRESS_STEP3}});
        ASSERT_NE(nullptr, hDialog);
        // The template starts with the first step active: its text is enabled and its mark has an
        // icon, while the later steps are disabled.
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hDialog, IDC_PROGRESS_STEP1)));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDialog, IDC_PROGRESS_STEP2)));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDialog, IDC_PROGRESS_STEP3)));
        EXPECT_NE(0, SendDlgItemMessageA(hDialog, IDC_PROGRESS_MARK1, STM_GETICON, 0, 0)) << language.name;
        EXPECT_EQ(0, SendDlgItemMessageA(hDialog, IDC_PROGRESS_MARK2, STM_GETICON, 0, 0)) << language.name;
        const LONG_PTR style = GetWindowLongPtrA(hDialog, GWL_STYLE);
        // Without a system menu the title bar offers no close button.
        EXPECT_EQ(0, style & WS_SYSMENU);
        EXPECT_NE(0, GetWindowLongPtrA(hDialog, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
        DestroyWindow(hDialog);
    }
}

TEST_F(Localization, CountdownDialogInEveryLanguage)
{
    for (const Language& language : kLanguages)
    {
        HWND hDialog = createDialog(IDD_COUNTDOWN, language,
                                    {{IDC_COUNTDOWN_TEXT, IDS_COUNTDOWN_TEXT},
                                     {IDC_COUNTDOWN_NOTICE, IDS_NOTICE_NORMAL},
                                     {IDC_COUNTDOWN_FRAME, IDS_COUNTDOWN_MESSAGE_FRAME},
                                     {IDC_COUNTDOWN_MESSAGE, IDS_DEFAULT_MESSAGE},
                                     {IDC_COUNTDOWN_TIME_CAPTION, IDS_COUNTDOWN_TIME_CAPTION},
                                     {IDC_COUNTDOWN_MINIMIZE, IDS_COUNTDOWN_MINIMIZE},
                                     {IDC_COUNTDOWN_RESTART_NOW, IDS_COUNTDOWN_RESTART_NOW}});
        ASSERT_NE(nullptr, hDialog);
        EXPECT_EQ(L"00:00:00", controlText(hDialog, IDC_TIMELABEL));
        // DM_GETDEFID returns the default button's id in the low word and DC_HASDEFID in the high
        // word. Enter thus minimizes the dialog rather than restarting the computer.
        EXPECT_EQ(MAKELRESULT(IDC_COUNTDOWN_MINIMIZE, DC_HASDEFID), SendMessageA(hDialog, DM_GETDEFID, 0, 0));
        EXPECT_NE(nullptr, GetDlgItem(hDialog, IDC_COUNTDOWN_WARNING_ICON));
        EXPECT_NE(0, GetWindowLongPtrA(hDialog, GWL_STYLE) & WS_SYSMENU);
        DestroyWindow(hDialog);
    }
}

TEST_F(Localization, DialogOfTheSystemLanguageAndWindowTexts)
{
    // Unlike createDialog(), this uses the ANSI call and lets GetLocalizedDialogId() pick the
    // language, so the texts are compared with localized().
    HWND hDialog = CreateDialogParamA(g_hInstance, GetLocalizedDialogId(IDD_PROGRESS), NULL, quietDialogProc, 0);
    ASSERT_NE(nullptr, hDialog);
    HWND hStep = GetDlgItem(hDialog, IDC_PROGRESS_STEP1);
    char szText[1000] = {};
    GetWindowTextA(hStep, szText, sizeof(szText));
    EXPECT_EQ(localized(IDS_PROGRESS_STEP1), szText);

    LocalizeWindowText(hDialog, IDS_PROGRESS_TITLE);
    GetWindowTextA(hDialog, szText, sizeof(szText));
    EXPECT_EQ(localized(IDS_PROGRESS_TITLE), szText);

    // A text that no language has leaves the window's text.
    LocalizeWindowText(hStep, RESULT_REBOOT_SUPPRESSED);
    // A null text must leave the window alone as well; the comparison below covers this call and
    // the one before it.
    SetWindowTextIfAny(hStep, nullptr);
    GetWindowTextA(hStep, szText, sizeof(szText));
    EXPECT_EQ(localized(IDS_PROGRESS_STEP1), szText);
    SetWindowTextIfAny(hStep, "abc");
    GetWindowTextA(hStep, szText, sizeof(szText));
    EXPECT_STREQ("abc", szText);
    DestroyWindow(hDialog);
}

// ------------------------------------------------------------------ message boxes

// Finds the box with the caption, takes its text and presses OK.
class BoxReader
{
public:
    // Starts searching at once, so the reader must be created before the message box call, which
    // blocks until the box is closed.
    explicit BoxReader(std::string caption) : caption_(std::move(caption)), thread_([this] { run(); }) {}
    // The thread has to be joined first, as destroying a joinable std::thread ends the program.
    ~BoxReader() { wait(); }
    // Joining before the read means that text_ needs no lock.
    std::string text() { wait(); return text_; }
    bool found() { wait(); return found_; }

private:
    void wait()
    {
        // Only the first call joins; later ones return at once, so text(), found() and the
        // destructor can follow in any order.
        if (thread_.joinable())
            thread_.join();
    }
    void run()
    {
        // 400 tries, 25 ms apart, give the box about 10 seconds to appear.
        for (int i = 0; i < 400 && !found_; ++i)
        {
            HWND hBox = ownBox(caption_.c_str());
            if (hBox != NULL)
            {
                char szText[2000] = {};
                // The message of a system message box is a static control with the id 0xFFFF. It
                // must be read before OK is posted, since that closes the box.
                GetDlgItemTextA(hBox, 0xFFFF, szText, sizeof(szText));
                text_ = szText;
                found_ = true;
                PostMessageA(hBox, WM_COMMAND, IDOK, 0);
                return;
            }
            Sleep(25);
        }
        // Not found: close whatever box this process shows so the test ends.
        while (HWND hBox = ownBox(nullptr))
        {
            // found_ stays false here, so the test still fails on its found() check.
            SendMessageA(hBox, WM_COMMAND, IDOK, 0);
            Sleep(100);
        }
    }

    // A box of this process (other test programs show boxes at the same time).
    static HWND ownBox(const char* caption)
    {
        HWND hBox = NULL;
        // Passing the last hit back in continues the search behind it, so boxes of other processes
        // are stepped over. A null caption matches any title.
        while ((hBox = FindWindowExA(NULL, hBox, "#32770", caption)) != NULL)
        {
            DWORD pid = 0;
            GetWindowThreadProcessId(hBox, &pid);
            // A box that isn't visible yet is skipped, and run() finds it on a later try.
            if (pid == GetCurrentProcessId() && IsWindowVisible(hBox))
                return hBox;
        }
        return NULL;
    }

    std::string caption_;
    std::string text_;
    std::atomic<bool> found_{false};
    // Must stay the last member: members are initialized in this order, and the thread uses the
    // others as soon as it starts.
    std::thread thread_;
};

TEST_F(Localization, MessageBoxesShowLocalizedTexts)
{
    {
        // The block's end joins this reader before the next one starts looking for the same
        // caption.
        BoxReader reader(localized(IDS_LAUNCHER_CAPTION));
        MessageBoxById(NULL, IDS_LAUNCHER_CAPTION, RESULT_JAR_CORRUPTED, MB_OK | MB_SETFOREGROUND);
        EXPECT_TRUE(reader.found());
        EXPECT_EQ(localized(RESULT_JAR_CORRUPTED), reader.text());
    }
    {
        BoxReader reader(localized(IDS_LAUNCHER_CAPTION));
        // Here the caption is given by id but the message as a finished string, so a number can be
        // appended to the localized text.
        const std::string text = localized(IDS_SETUP_ERROR) + "1603";
        LocalizedMessageBox(NULL, IDS_LAUNCHER_CAPTION, text.c_str(), MB_OK | MB_SETFOREGROUND);
        EXPECT_TRUE(reader.found());
        EXPECT_EQ(text, reader.text());
    }
}
} // namespace
