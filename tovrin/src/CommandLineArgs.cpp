// The launcher's command line.
//
// Options start with a '/' at the start of the text or after a blank; any
// other '/' belongs to a value and is turned into '\' before the options are
// read (paths written with '/', a user name as DOMAIN/name). The value of
// /PASSWORD is taken as written. The text is ANSI: a double-byte character is
// one character.
#include "CommandLineArgs.h"

#include <qvlogging/LogStatement.h>
#include <qvlogging/Logger.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

CommandLineArgs g_CommandLineArgs;
void (*g_pfnCredentialCopyFreed)(const void* pCopy, size_t cbCopy) = nullptr;

namespace {

const char kFunction[] = "CommandLineArgs::Parse";
const char kPasswordMask[] = "<password>";

#define PARSE_LOG(level) QV_LOG(QvLumoLogging::level, kFunction)

bool IsWhite(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// Folds only A to Z.
char FoldLetter(char ch) {
    return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
}

// The text begins with the name, compared without regard to the case of A to Z.
bool BeginsWithName(const char* psz, const char* pszName) {
    for (; *pszName; ++psz, ++pszName)
        if (FoldLetter(*psz) != FoldLetter(*pszName))
            return false;
    return true;
}

const char* SkipWhite(const char* psz) {
    while (IsWhite(*psz))
        ++psz;
    return psz;
}

const char* SkipChars(const char* psz, int nChars) {
    for (; nChars > 0 && *psz; --nChars)
        psz = NextAnsiChar(psz);
    return psz;
}

// First occurrence of a single-byte character, never a trail byte.
char* FindAnsiChar(char* psz, char ch) {
    for (; *psz; psz = const_cast<char*>(NextAnsiChar(psz)))
        if (*psz == ch)
            return psz;
    return nullptr;
}

// Removes trailing single-byte characters of the set, repeatedly.
void TrimTrailing(char* psz, const char* pszSet) {
    for (;;) {
        char* pszLast = nullptr;
        for (char* p = psz; *p; p = const_cast<char*>(NextAnsiChar(p)))
            pszLast = p;
        if (!pszLast || pszLast[1] != '\0' || !std::strchr(pszSet, *pszLast))
            return;
        *pszLast = '\0';
    }
}

// Copies a text into a field of cchField bytes; false when it does not fit.
bool CopyToField(char* pszField, size_t cchField, const char* pszValue) {
    const size_t cch = std::strlen(pszValue);
    if (cch >= cchField)
        return false;
    std::memcpy(pszField, pszValue, cch + 1);
    return true;
}

// A value written plain or between quotation marks (the closing one cuts it).
bool StoreValue(char* pszField, size_t cchField, const char* pszValue, bool bTrimSeparators) {
    if (*pszValue == '"') {
        if (pszValue[1] && !CopyToField(pszField, cchField, pszValue + 1))
            return false;
        if (char* pszQuote = FindAnsiChar(pszField, '"')) {
            *pszQuote = '\0';
            if (bTrimSeparators)
                TrimTrailing(pszField, "\\/");
        }
        return true;
    }
    if (!CopyToField(pszField, cchField, pszValue))
        return false;
    TrimTrailing(pszField, " ");
    if (bTrimSeparators)
        TrimTrailing(pszField, "\\/");
    return true;
}

// Signed decimal number as the C runtime reads it, clamped to 32 bits.
INT32 ReadNumber(const char* psz) {
    psz = SkipWhite(psz);
    bool bNegative = false;
    if (*psz == '+' || *psz == '-')
        bNegative = *psz++ == '-';
    long long n = 0;
    for (; *psz >= '0' && *psz <= '9'; ++psz)
        if (n <= static_cast<long long>(INT_MAX) + 1)
            n = n * 10 + (*psz - '0');
    if (bNegative)
        n = -n;
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<INT32>(n);
}

// Where the option that starts at pszOption ends: the next option start.
const char* OptionEnd(const char* pszText, const char* pszOption) {
    const char* p = NextAnsiChar(pszOption);
    while (*p && !IsOptionStart(pszText, p))
        p = NextAnsiChar(p);
    return p;
}

// The option at pszOption is /PASSWORD, whose value is taken as written.
bool IsPasswordOption(const char* pszOption) {
    return BeginsWithName(pszOption + 1, "password");
}

enum OptionKind {
    kValue,          // /J, /R: value from the third character
    kDirectoryValue, // /D, /P, /K: the same, trailing separators removed
    kNamedValue,     // /PASSWORD, /USER: value after the name and a separator
    kLanguage,       // /LANG: value after the name and a separator, as written
    kTimeout,        // /T: a number from the third character
    kSwitch,
    kSignatureFiles, // /SFADMIN, /SFALL
    kHelp,           // /?: only logged
    kIgnored,
};

struct OptionSpec {
    char chFirst;          // upper case
    const char* pszName;   // whole name to match, or null for the letter alone
    OptionKind kind;
    UINT32 CommandLineArgs::*pFlag;
    UINT32 CommandLineArgs::*pFlag2;
    size_t offField;       // text field of a value option
    size_t cchField;
    const char* pszLog;
    const char* pszLog2;
};

#define FIELD(name) offsetof(CommandLineArgs, name), sizeof(CommandLineArgs::name)
#define NO_FIELD 0, 0

// In the order of testing; for one first letter the first matching row wins.
const OptionSpec kOptions[] = {
    {'J', nullptr, kValue, &CommandLineArgs::bPackagePath, nullptr, FIELD(szPackagePath),
     "Path to the package (param /J) -> ", nullptr},
    {'R', nullptr, kValue, &CommandLineArgs::bRegistryKey, nullptr, FIELD(szRegistryKey),
     "Registry key (param /R) -> ", nullptr},
    {'D', nullptr, kDirectoryValue, &CommandLineArgs::bDestinationDir, nullptr,
     FIELD(szDestinationDir), "Destination directory (param /D) -> ", nullptr},
    {'P', "password", kNamedValue, &CommandLineArgs::bPassword, nullptr, FIELD(szPassword),
     "Password of user account (param /PASSWORD) -> ", nullptr},
    {'P', nullptr, kDirectoryValue, &CommandLineArgs::bUnpackedPackageDir, nullptr,
     FIELD(szUnpackedPackageDir), "Path to unpacked package (param /P) -> ", nullptr},
    {'K', nullptr, kDirectoryValue, &CommandLineArgs::bPublicKeyDir, nullptr,
     FIELD(szPublicKeyDir), "Path to directory with public key (param /K) -> ", nullptr},
    {'T', nullptr, kTimeout, &CommandLineArgs::bTimeout, nullptr, NO_FIELD, "Time out -> ",
     nullptr},
    {'L', "LANG", kLanguage, &CommandLineArgs::bLanguage, nullptr, FIELD(szLanguage),
     "Language code (param /LANG) -> ", nullptr},
    {'L', nullptr, kIgnored, nullptr, nullptr, NO_FIELD, nullptr, nullptr},
    {'U', "user", kNamedValue, &CommandLineArgs::bUser, nullptr, FIELD(szUser),
     "User account (param /USER) -> ", nullptr},
    {'U', nullptr, kSwitch, &CommandLineArgs::bUnattended, nullptr, NO_FIELD,
     "Unateended logon script based installation -> OK", nullptr},
    {'Q', nullptr, kSwitch, &CommandLineArgs::bQuiet, nullptr, NO_FIELD,
     "Quiet (no status shown) installation (param /Q) -> OK", nullptr},
    {'F', nullptr, kSwitch, &CommandLineArgs::bForced, nullptr, NO_FIELD,
     "Forced logon script based installation (param /F) -> OK", nullptr},
    {'A', "ALLOW_EXTRA_FILES", kSwitch, &CommandLineArgs::bAllowExtraFiles, nullptr, NO_FIELD,
     "Allowing extra files (param /A_E_F)", nullptr},
    {'A', nullptr, kIgnored, nullptr, nullptr, NO_FIELD, nullptr, nullptr},
    {'S', "SFADMIN", kSignatureFiles, nullptr, nullptr, NO_FIELD,
     "Signature File Specification -> admin (param /SFADMIN)", "admin"},
    {'S', "SFALL", kSignatureFiles, nullptr, nullptr, NO_FIELD,
     "Signature File Specification -> all (param /SFALL)", "all"},
    {'S', nullptr, kSwitch, &CommandLineArgs::bCheckSignature, nullptr, NO_FIELD,
     "Check signature key (param /S) -> Ok", nullptr},
    {'C', nullptr, kSwitch, &CommandLineArgs::bCleanDir, nullptr, NO_FIELD,
     "Clean directory (param /C) -> OK", nullptr},
    {'I', nullptr, kSwitch, &CommandLineArgs::bStartQVMA, nullptr, NO_FIELD,
     "QVMA should be load (param /I) -> OK", nullptr},
    {'E', nullptr, kSwitch, &CommandLineArgs::bExtractOnly, nullptr, NO_FIELD,
     "Extract files from the package only (param /E) -> OK", nullptr},
    {'O', nullptr, kSwitch, &CommandLineArgs::bInstallOnly, &CommandLineArgs::bCleanDir, NO_FIELD,
     "Install programs from the package only -> OK", "Clean directory (param /OI) -> OK"},
    {'V', nullptr, kSwitch, &CommandLineArgs::bVerbose, &CommandLineArgs::bQuiet, NO_FIELD,
     "Verbose program from package.ini should be used (param /V) -> OK", nullptr},
    {'W', "WIPE_UNWANTED_FILES", kSwitch, &CommandLineArgs::bWipeUnwantedFiles, nullptr,
     NO_FIELD, "Wipe unwanted extra files if not found in manifest (param /W_U_F) -> OK",
     nullptr},
    {'W', nullptr, kIgnored, nullptr, nullptr, NO_FIELD, nullptr, nullptr},
    {'N', "NoSpawnProcess", kSwitch, &CommandLineArgs::bNoSpawnProcess, nullptr, NO_FIELD,
     "Do not spawn a new process (param /NoSpawnProcess) -> OK", nullptr},
    {'N', "NoRebootPrompt", kSwitch, &CommandLineArgs::bNoRebootPrompt, nullptr, NO_FIELD,
     "Force reboot PC if reboot is needed (param /NoRebootPrompt) -> OK", nullptr},
    {'N', "NoReboot", kSwitch, &CommandLineArgs::bNoReboot, nullptr, NO_FIELD,
     "Do not reboot PC even if reboot is needed (param /NoReboot) -> OK", nullptr},
    {'N', nullptr, kSwitch, &CommandLineArgs::bNoReboot, nullptr, NO_FIELD,
     "Do not reboot PC even if reboot is needed (param /N) -> OK", nullptr},
    {'G', "GUIProcess", kSwitch, &CommandLineArgs::bGUIProcess, nullptr, NO_FIELD,
     "GUI process (param /GUIProcess) -> OK", nullptr},
    {'G', nullptr, kIgnored, nullptr, nullptr, NO_FIELD, nullptr, nullptr},
    {'?', nullptr, kHelp, nullptr, nullptr, NO_FIELD, "Help (param /?) -> OK", nullptr},
};

#undef FIELD
#undef NO_FIELD

const OptionSpec* FindOption(const char* pszToken) {
    const char chFirst = FoldLetter(*pszToken);
    for (const OptionSpec& spec : kOptions)
        if (spec.chFirst == chFirst && (!spec.pszName || BeginsWithName(pszToken, spec.pszName)))
            return &spec;
    return nullptr;
}

// Handles one option token; false when its value does not fit its field.
bool HandleToken(CommandLineArgs& args, char* pszToken) {
    const OptionSpec* spec = FindOption(pszToken);
    if (!spec || spec->kind == kIgnored)
        return true;
    char* pszField = spec->cchField
                         ? reinterpret_cast<char*>(&args) + spec->offField
                         : nullptr;
    switch (spec->kind) {
    case kValue:
    case kDirectoryValue: {
        const char* pszValue = SkipChars(pszToken, 2);
        if (!StoreValue(pszField, spec->cchField, pszValue, spec->kind == kDirectoryValue))
            return false;
        args.*spec->pFlag = 1;
        PARSE_LOG(Information) << spec->pszLog << pszField;
        return true;
    }
    case kNamedValue:
    case kLanguage: {
        const char* pszValue = SkipChars(pszToken + std::strlen(spec->pszName), 1);
        args.*spec->pFlag = 1;
        if (!*pszValue)
            return true;
        if (spec->kind == kLanguage) {
            if (!CopyToField(pszField, spec->cchField, pszValue))
                return false;
        } else if (!StoreValue(pszField, spec->cchField, pszValue, false)) {
            return false;
        }
        const char* pszShown = spec->pFlag == &CommandLineArgs::bPassword ? kPasswordMask : pszField;
        PARSE_LOG(Information) << spec->pszLog << pszShown;
        return true;
    }
    case kTimeout: {
        const char* pszSecond = NextAnsiChar(pszToken);
        if (*pszSecond && *NextAnsiChar(pszSecond)) {
            args.nTimeout = ReadNumber(NextAnsiChar(pszSecond));
            args.bTimeout = 1;
        }
        PARSE_LOG(Information) << spec->pszLog << args.nTimeout;
        return true;
    }
    case kSwitch:
        args.*spec->pFlag = 1;
        if (spec->pFlag2)
            args.*spec->pFlag2 = 1;
        PARSE_LOG(Information) << spec->pszLog;
        if (spec->pszLog2) {
            PARSE_LOG(Information) << spec->pszLog2;
        }
        return true;
    case kSignatureFiles:
        args.pszSignatureFileSpec = spec->pszLog2;
        PARSE_LOG(Information) << spec->pszLog;
        return true;
    case kHelp:
        PARSE_LOG(Information) << spec->pszLog;
        return true;
    case kIgnored:
        break;
    }
    return true;
}

// Turns every '/' that does not start an option into '\', except inside the
// password, which is kept as written.
void TranslateSlashes(char* pszText) {
    char* p = pszText;
    while (*p) {
        if (*p == '/' && IsOptionStart(pszText, p)) {
            char* pszEnd = const_cast<char*>(OptionEnd(pszText, p));
            if (IsPasswordOption(p)) {
                p = pszEnd;
                continue;
            }
            p = const_cast<char*>(NextAnsiChar(p));
            continue;
        }
        if (*p == '/')
            *p = '\\';
        p = const_cast<char*>(NextAnsiChar(p));
    }
}

// Steps over the program name; null when no arguments follow it.
char* SkipProgramName(char* p) {
    if (*p == '"') {
        ++p;
        if (!*p)
            return p;
        char* pszClose = FindAnsiChar(p, '"');
        return pszClose ? pszClose + 1 : nullptr;
    }
    if (*p == '/')
        return p;
    char* pszBlank = FindAnsiChar(p, ' ');
    return pszBlank;
}

// The plain package path of the logon-script mode. Returns where parsing goes
// on (null: nowhere), or sets bTooLong.
char* TakePackagePath(CommandLineArgs& args, char* p, bool& bTooLong) {
    char* pszNext = nullptr;
    bTooLong = false;
    if (*p == '"') {
        ++p;
        if (*p) {
            if (!CopyToField(args.szPackagePath, sizeof args.szPackagePath, p)) {
                bTooLong = true;
                return nullptr;
            }
            if (char* pszQuote = FindAnsiChar(args.szPackagePath, '"'))
                *pszQuote = '\0';
            char* pszClose = FindAnsiChar(p, '"');
            pszNext = pszClose ? pszClose + 1 : nullptr;
        }
    } else {
        if (!CopyToField(args.szPackagePath, sizeof args.szPackagePath, p)) {
            bTooLong = true;
            return nullptr;
        }
        if (char* pszBlank = FindAnsiChar(args.szPackagePath, ' '))
            *pszBlank = '\0';
        pszNext = FindAnsiChar(p, ' ');
    }
    PARSE_LOG(Information) << "Logon-script installation -> OK";
    args.bLogonScript = 1;
    args.bCleanDir = 1;
    args.bPackagePath = 1;
    PARSE_LOG(Information) << "Logon-script installation, path to the package : ["
                           << args.szPackagePath << "]";
    return pszNext;
}

// Reads the options of the text (option starts as in the whole command line
// pszText); false when a value does not fit its field.
bool ParseOptions(CommandLineArgs& args, const char* pszText, char* p) {
    p = const_cast<char*>(SkipWhite(p));
    // Tokens run from the character after an option's '/' to the next one.
    while (*p) {
        if (!(*p == '/' && IsOptionStart(pszText, p))) {
            p = const_cast<char*>(NextAnsiChar(p));
            continue;
        }
        char* pszToken = p + 1;
        char* pszEnd = const_cast<char*>(OptionEnd(pszText, p));
        const char chSaved = *pszEnd;
        *pszEnd = '\0';
        const bool bOk = !*pszToken || HandleToken(args, pszToken);
        *pszEnd = chSaved;
        if (!bOk)
            return false;
        p = pszEnd;
    }
    return true;
}

}  // namespace

const char* NextAnsiChar(const char* psz) {
    if (!*psz)
        return psz;
    if (IsDBCSLeadByte(static_cast<BYTE>(*psz)) && psz[1])
        return psz + 2;
    return psz + 1;
}

bool IsOptionStart(const char* pszText, const char* pszAt) {
    if (*pszAt != '/')
        return false;
    if (pszAt == pszText || pszAt == NextAnsiChar(pszText))
        return true;
    return pszAt[-1] == ' ';
}

std::string MaskPasswords(const char* pszCommandLine) {
    std::string out;
    const char* p = pszCommandLine;
    while (*p) {
        if (*p == '/' && IsOptionStart(pszCommandLine, p) && BeginsWithName(p + 1, "password")) {
            // Name and separator stay; the value up to the blank before the
            // next option is masked.
            const char* pszValue = SkipChars(p + 1 + std::strlen("password"), 1);
            const char* pszEnd = OptionEnd(pszCommandLine, p);
            const char* pszValueEnd = *pszEnd ? pszEnd - 1 : pszEnd;
            if (pszValue <= pszValueEnd) {
                out.append(p, pszValue);
                out += kPasswordMask;
                out.append(pszValueEnd, pszEnd);
            } else {
                out.append(p, pszEnd);
            }
            p = pszEnd;
            continue;
        }
        const char* pszNext = NextAnsiChar(p);
        out.append(p, pszNext);
        p = pszNext;
    }
    return out;
}

CommandLineArgs::CommandLineArgs() {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
}

bool CommandLineArgs::Parse(const char* commandLine) {
    bool bValid = false;
    char* pszCopy = commandLine ? _strdup(commandLine) : nullptr;
    const size_t cbCopy = pszCopy ? std::strlen(commandLine) + 1 : 0;
    if (pszCopy) {
        PARSE_LOG(Information) << "Command line -> " << MaskPasswords(pszCopy);
        TranslateSlashes(pszCopy);
        PARSE_LOG(Information) << "Translated command line -> " << MaskPasswords(pszCopy);

        bool bFits = true;
        char* p = SkipProgramName(const_cast<char*>(SkipWhite(pszCopy)));
        if (p) {
            p = const_cast<char*>(SkipWhite(p));
            if (*p && *p != '/') {
                bool bTooLong = false;
                p = TakePackagePath(*this, p, bTooLong);
                bFits = !bTooLong;
            }
            if (p && bFits)
                bFits = ParseOptions(*this, pszCopy, p);
        }
        if (bFits) {
            bHotFix = ((bPackagePath && bDestinationDir && bExtractOnly) ||
                       (bUnpackedPackageDir && ((bPublicKeyDir && bCheckSignature) || bInstallOnly)))
                          ? 1
                          : 0;
            bValid = (bLogonScript || bPackagePath ||
                      (bUnpackedPackageDir && ((bPublicKeyDir && bCheckSignature) || bInstallOnly))) &&
                     bUser == bPassword;
        }
        // The copy holds the password: wiped before it goes back to the heap.
        SecureZeroMemory(pszCopy, cbCopy);
        if (g_pfnCredentialCopyFreed)
            g_pfnCredentialCopyFreed(pszCopy, cbCopy);
        std::free(pszCopy);
    }
    // The GUI child's line names no run mode: the child takes its own branch
    // whatever the parse gave, so that is no error.
    if (!bValid && !bGUIProcess) {
        PARSE_LOG(Error) << "Error: Bad parameters";
    }
    return bValid;
}

DWORD SetupTimeoutMilliseconds(const CommandLineArgs& args) {
    if (!args.bTimeout) return INFINITE;
    // Seconds times 1000, kept inside the finite waits: a limit below 0 has
    // run out at once, one past the longest finite wait is that wait.
    const long long ms = static_cast<long long>(args.nTimeout) * 1000LL;
    if (ms <= 0) return 0;
    return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}
