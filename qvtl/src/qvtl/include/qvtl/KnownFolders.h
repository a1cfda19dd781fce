// Well-known folders of the machine or of a user, found from the registry
// (any user, by SID) and, for the current user, from the shell.
#pragma once

#include <string>

namespace qv {
namespace folders {

enum FolderId {
    CommonAppData = 0,
    CommonDesktop = 1,
    CommonStartMenu = 2,
    CommonPrograms = 3,
    CommonStartup = 4,
    ProgramFiles = 5,
    ProgramFilesX86 = 6,
    // 7 names no folder.
    AppData = 8,
    LocalAppData = 9,
    Desktop = 10,
    Personal = 11,
    MyPictures = 12,
    MyMusic = 13,
    MyVideo = 14,
    Favorites = 15,
    StartMenu = 16,
    Programs = 17,
    Startup = 18,
    Cache = 19,
    UserProfile = 20,
};

// The folder of the user with that SID (text form), or of the current user
// when the SID is empty; empty when it cannot be found.
std::wstring getKnownFolderPath(int folderId, const std::wstring& userSid);
std::wstring getKnownFolderPath(int folderId);

// Replaces "%USERPROFILE%" with the user's profile folder as stored, or
// clears the path when that cannot be read.
void expandUserProfile(std::wstring& path, const std::wstring& userSid);

}  // namespace folders
}  // namespace qv
