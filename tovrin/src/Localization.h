// Texts, dialogs and message boxes in the system's language. Each language's
// resources carry the English ids plus the language's offset; a text missing
// in the language falls back to the English id.
#pragma once

#include <windows.h>

// The offset of the language chosen for a locale id (its low 16 bits):
// 1036 French 2000, 1035 Finnish 4000, 1031 German 6000, 1041 Japanese 8000,
// 1053 Swedish 10000, 2052 Chinese 12000, 1040 Italian 14000,
// 1034 Spanish 16000, anything else English 0.
UINT GetLanguageOffset(LCID lcid);

// id plus the offset of the system's default locale.
UINT GetLocalizedResourceId(UINT uId);

// Loads the text into the buffer (cut to nBufferSize - 1 characters); false
// with an empty buffer when neither the language nor English has it.
bool localize(UINT uId, LPSTR szBuffer, int nBufferSize);

// Sets the window's text to the string when it is found, else leaves it.
void LocalizeWindowText(HWND hWnd, UINT uId);

// Sets the window's text when there is one.
void SetWindowTextIfAny(HWND hWnd, LPCSTR szText);

// The dialog template resource of the system's language.
LPCSTR GetLocalizedDialogId(UINT uId);

// Message boxes with a localised caption and a localised or given text.
void MessageBoxById(HWND hOwner, UINT uCaptionId, UINT uTextId, UINT uFlags);
void LocalizedMessageBox(HWND hOwner, UINT uCaptionId, LPCSTR szText, UINT uFlags);
