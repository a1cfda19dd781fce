/*
 * Finds texts and dialog templates by adding a per-language offset to an English id, then hands
 * them to windows and message boxes. The offset comes from the system's default locale on each
 * call, so nothing is cached. Text lookups retry with the plain id, while dialog ids are only
 * computed and have no such fallback.
 */
#include "Localization.h"

#include "LauncherResult.h"

#include <qvlogging/LogStatement.h>

#include <cstring>

namespace
{
const int LOCALIZED_TEXT_SIZE = 1000;

struct LanguageOffset
{
    WORD wLangId;
    UINT uOffset;
};

// Chinese texts go to 2052 (their resources are tagged 1028), Spanish to
// 1034 (tagged 3082); 1028 and 3082 themselves get English.
const LanguageOffset g_LanguageOffsets[] = {
    {1036, 2000},  // French
    {1035, 4000},  // Finnish
    {1031, 6000},  // German
    {1041, 8000},  // Japanese
    {1053, 10000}, // Swedish
    {2052, 12000}, // Chinese
    {1040, 14000}, // Italian
    {1034, 16000}, // Spanish
};
} // namespace

// The whole language id must match, sublanguage included: German 1031 gives 6000, but Swiss German
// 2055 gives 0.
UINT GetLanguageOffset(LCID lcid)
{
    const WORD wLangId = LANGIDFROMLCID(lcid);
    for (const LanguageOffset& entry : g_LanguageOffsets)
    {
        if (entry.wLangId == wLangId)
            return entry.uOffset;
    }
    return 0;
}

UINT GetLocalizedResourceId(UINT uId)
{
    return uId + GetLanguageOffset(GetSystemDefaultLCID());
}

bool localize(UINT uId, LPSTR szBuffer, int nBufferSize)
{
    // The size must be positive before memset, where a negative value would turn into a huge
    // length.
    if (szBuffer == NULL || nBufferSize <= 0)
    {
        QV_LOG(2, "localize") << "localize: invalid parameters (" << uId << ", "
                              << reinterpret_cast<UINT_PTR>(szBuffer) << ", " << nBufferSize << ")";
        return false;
    }
    memset(szBuffer, 0, nBufferSize);
    const UINT uLocalizedId = GetLocalizedResourceId(uId);
    // LoadStringA returns 0 for a missing string. On a German system id 100 is tried as 6100, then
    // as 100; with offset 0 both tries use the same id.
    if (LoadStringA(g_hInstance, uLocalizedId, szBuffer, nBufferSize) > 0)
        return true;

    QV_LOG(4, "localize") << "Not found string for localized resource id: " << uLocalizedId;
    memset(szBuffer, 0, nBufferSize);
    if (LoadStringA(g_hInstance, uId, szBuffer, nBufferSize) > 0)
        return true;

    QV_LOG(3, "localize") << "Not found string for resource id: " << uId;
    memset(szBuffer, 0, nBufferSize);
    return false;
}

void LocalizeWindowText(HWND hWnd, UINT uId)
{
    char szText[LOCALIZED_TEXT_SIZE];
    if (localize(uId, szText, sizeof(szText)))
        SetWindowTextA(hWnd, szText);
}

void SetWindowTextIfAny(HWND hWnd, LPCSTR szText)
{
    if (szText != NULL)
        SetWindowTextA(hWnd, szText);
}

LPCSTR GetLocalizedDialogId(UINT uId)
{
    // Resource ids are 16 bits wide, so id plus offset must stay below 65536 or the cast would cut
    // it.
    return MAKEINTRESOURCEA(static_cast<WORD>(GetLocalizedResourceId(uId)));
}

void MessageBoxById(HWND hOwner, UINT uCaptionId, UINT uTextId, UINT uFlags)
{
    char szText[LOCALIZED_TEXT_SIZE];
    // The result can be ignored: a missing text leaves an empty string, and the box still appears.
    localize(uTextId, szText, sizeof(szText));
    LocalizedMessageBox(hOwner, uCaptionId, szText, uFlags);
}

void LocalizedMessageBox(HWND hOwner, UINT uCaptionId, LPCSTR szText, UINT uFlags)
{
    char szCaption[LOCALIZED_TEXT_SIZE];
    localize(uCaptionId, szCaption, sizeof(szCaption));
    MessageBoxA(hOwner, szText, szCaption, uFlags);
}
