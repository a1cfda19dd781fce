// Resource ids of the launcher. Every text and dialog exists once per
// language at its English id plus the language's offset (Localization.h);
// icons exist once.
#pragma once

// Strings: the launcher's own result codes carry their texts under the
// code's own id (LauncherResult.h).
#define IDS_PROGRESS_TITLE          1010
#define IDS_PROGRESS_HEADLINE       1011
#define IDS_PROGRESS_STEP1          1012
#define IDS_PROGRESS_STEP2          1013
#define IDS_PROGRESS_STEP3          1014
#define IDS_COUNTDOWN_TEXT          1040
#define IDS_COUNTDOWN_MESSAGE_FRAME 1042
#define IDS_COUNTDOWN_TIME_CAPTION  1043
#define IDS_COUNTDOWN_MINIMIZE      1045
#define IDS_COUNTDOWN_RESTART_NOW   1046
#define IDS_TOAST_TITLE             1047
#define IDS_TOAST_TEXT              1048
#define IDS_COUNTDOWN_TEXT_CONTINUE 1049  // English only
#define IDS_NOTICE_FORCED           1100
#define IDS_NOTICE_NORMAL           1101
#define IDS_DEFAULT_MESSAGE         1102
#define IDS_COUNTDOWN_TITLE         1103
#define IDS_NOTICE_NO_COUNTDOWN     1104
#define IDS_TO_SHUTDOWN             1105
#define IDS_REBOOT_BOX_CAPTION      1110
#define IDS_LAUNCHER_CAPTION        1111
#define IDS_REBOOT_BOX_TEXT         1112
#define IDS_SETUP_ERROR             1113
#define IDS_USAGE_1                 1114
#define IDS_USAGE_2                 1115
#define IDS_REBOOT_BOX_TEXT_CONTINUE 1116  // English only

// Dialogs and their controls.
#define IDD_PROGRESS                1000
#define IDC_PROGRESS_HEADLINE       1001
#define IDC_PROGRESS_STEP1          1002
#define IDC_PROGRESS_STEP2          1003
#define IDC_PROGRESS_STEP3          1004
#define IDC_PROGRESS_ICON           1005
#define IDC_PROGRESS_MARK1          1006
#define IDC_PROGRESS_MARK2          1007
#define IDC_PROGRESS_MARK3          1008

#define IDD_COUNTDOWN               1031
#define IDC_COUNTDOWN_TEXT          1021
#define IDC_COUNTDOWN_NOTICE        1022
#define IDC_COUNTDOWN_FRAME         1023
#define IDC_COUNTDOWN_MESSAGE       1024
#define IDC_COUNTDOWN_TIME_CAPTION  1025
#define IDC_COUNTDOWN_MINIMIZE      1026
#define IDC_COUNTDOWN_RESTART_NOW   1027
#define IDC_TIMELABEL               1028
#define IDC_COUNTDOWN_WARNING_ICON  1029

// Icons.
#define IDI_PRODUCT                 1020
#define IDI_COUNTDOWN_SMALL         1030
#define IDI_STEP_DONE               1050
#define IDI_STEP_CURRENT            1051
