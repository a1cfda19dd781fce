// The logging facade: free functions over the process logger. None of them
// throws a failure of its own; all keep the thread's last Windows error.
#pragma once

#include <qvlogging/Logger.h>

void QvLumoLogInitW(const wchar_t* component, const wchar_t* fileName, int level, unsigned flags);
void QvLumoLogInitA(const char* component, const char* fileName, int level, unsigned flags);
void QvLumoLogInitNsW(const wchar_t* ns, const wchar_t* component, const wchar_t* fileName,
                      int level, unsigned flags);
void QvLumoLogInitNsA(const char* ns, const char* component, const char* fileName, int level,
                      unsigned flags);
void QvLumoLogW(int level, const wchar_t* format, ...);
void QvLumoLogA(int level, const char* format, ...);
void QvLumoLogFunctionW(int level, const char* function, const wchar_t* format, ...);
void QvLumoLogFunctionA(int level, const char* function, const char* format, ...);
bool QvLumoLogIsEnabled(int level);
void QvLumoLogClose();
void QvLumoLogFlush();
QvLumoLogging::Logger* QvLumoLogGetLogger();
