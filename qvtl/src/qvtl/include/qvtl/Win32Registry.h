// Registry access: a root key, a registry view and the result of the last
// operation. Every operation opens and closes its own key; writes never
// create keys. Each operation also takes UTF-8 key, name and text arguments.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

class Win32Registry {
public:
    enum ErrorCode {
        Ok = 0,
        NotFound = 1,
        WrongType = 2,
        Failed = 3,
        AccessDenied = 5,
        InvalidParameter = 6,
    };

    virtual ~Win32Registry();

    // The value's registry type; 0 on failure.
    virtual DWORD getValueType(const std::string& key, const std::string& valueName, int* error = nullptr);
    virtual DWORD getValueType(const std::wstring& key, const std::wstring& valueName, int* error = nullptr);

    // REG_SZ or REG_EXPAND_SZ (unexpanded).
    virtual bool readString(const std::string& key, const std::string& valueName, std::string& value,
                            int* error = nullptr);
    virtual bool readString(const std::wstring& key, const std::wstring& valueName, std::string& value,
                            int* error = nullptr);
    virtual bool readString(const std::string& key, const std::string& valueName, std::wstring& value,
                            int* error = nullptr);
    virtual bool readString(const std::wstring& key, const std::wstring& valueName, std::wstring& value,
                            int* error = nullptr);

    virtual bool writeString(const std::string& key, const std::string& valueName, const std::string& value,
                             int* error = nullptr);
    virtual bool writeString(const std::wstring& key, const std::wstring& valueName, const std::string& value,
                             int* error = nullptr);
    virtual bool writeString(const std::string& key, const std::string& valueName, const std::wstring& value,
                             int* error = nullptr);
    virtual bool writeString(const std::wstring& key, const std::wstring& valueName, const std::wstring& value,
                             int* error = nullptr);

    virtual bool readDword(const std::string& key, const std::string& valueName, DWORD* value,
                           int* error = nullptr);
    virtual bool readDword(const std::wstring& key, const std::wstring& valueName, DWORD* value,
                           int* error = nullptr);
    virtual bool writeDword(const std::string& key, const std::string& valueName, DWORD value,
                            int* error = nullptr);
    virtual bool writeDword(const std::wstring& key, const std::wstring& valueName, DWORD value,
                            int* error = nullptr);

    virtual bool readQword(const std::string& key, const std::string& valueName, unsigned long long* value,
                           int* error = nullptr);
    virtual bool readQword(const std::wstring& key, const std::wstring& valueName, unsigned long long* value,
                           int* error = nullptr);
    virtual bool writeQword(const std::string& key, const std::string& valueName, unsigned long long value,
                            int* error = nullptr);
    virtual bool writeQword(const std::wstring& key, const std::wstring& valueName, unsigned long long value,
                            int* error = nullptr);

    // An empty entry ends the list; an empty value leaves `out` unchanged.
    virtual bool readMultiString(const std::string& key, const std::string& valueName,
                                 std::vector<std::string>& out, int* error = nullptr);
    virtual bool readMultiString(const std::wstring& key, const std::wstring& valueName,
                                 std::vector<std::wstring>& out, int* error = nullptr);
    // A list with an empty element is rejected (InvalidParameter).
    virtual bool writeMultiString(const std::string& key, const std::string& valueName,
                                  const std::vector<std::string>& list, int* error = nullptr);
    virtual bool writeMultiString(const std::wstring& key, const std::wstring& valueName,
                                  const std::vector<std::wstring>& list, int* error = nullptr);

    virtual bool readBinary(const std::string& key, const std::string& valueName, std::vector<BYTE>& out,
                            int* error = nullptr);
    virtual bool readBinary(const std::wstring& key, const std::wstring& valueName, std::vector<BYTE>& out,
                            int* error = nullptr);
    virtual bool writeBinary(const std::string& key, const std::string& valueName,
                             const std::vector<BYTE>& data, int* error = nullptr);
    virtual bool writeBinary(const std::wstring& key, const std::wstring& valueName,
                             const std::vector<BYTE>& data, int* error = nullptr);

    virtual bool deleteValue(const std::string& key, const std::string& valueName, int* error = nullptr);
    virtual bool deleteValue(const std::wstring& key, const std::wstring& valueName, int* error = nullptr);

    virtual bool keyExists(const std::string& key, int* error = nullptr);
    virtual bool keyExists(const std::wstring& key, int* error = nullptr);
    virtual bool keyExists(const std::string& parent, const std::string& child, int* error = nullptr);
    virtual bool keyExists(const std::wstring& parent, const std::wstring& child, int* error = nullptr);

    virtual bool createKey(const std::string& parent, const std::string& child, int* error = nullptr);
    virtual bool createKey(const std::wstring& parent, const std::wstring& child, int* error = nullptr);
    virtual bool createKey(const std::string& parent, const std::string& child, DWORD options,
                           int* error = nullptr);
    virtual bool createKey(const std::wstring& parent, const std::wstring& child, DWORD options,
                           int* error = nullptr);

    // The child must have no subkeys.
    virtual bool deleteKey(const std::string& parent, const std::string& child, int* error = nullptr);
    virtual bool deleteKey(const std::wstring& parent, const std::wstring& child, int* error = nullptr);
    virtual bool deleteKey(const std::string& path, int* error = nullptr);
    virtual bool deleteKey(const std::wstring& path, int* error = nullptr);

    // Creates every missing key of the path; the first component is taken to exist.
    virtual bool createKeyPath(const std::string& path, int* error = nullptr);
    virtual bool createKeyPath(const std::wstring& path, int* error = nullptr);

    // The child with all its subkeys and values.
    virtual bool deleteTree(const std::string& parent, const std::string& child, int* error = nullptr);
    virtual bool deleteTree(const std::wstring& parent, const std::wstring& child, int* error = nullptr);

    // Return the number of names; 0 and `out` unchanged when the key does not open.
    virtual unsigned enumerateSubKeys(const std::string& key, std::vector<std::string>& out,
                                      int* error = nullptr);
    virtual unsigned enumerateSubKeys(const std::wstring& key, std::vector<std::wstring>& out,
                                      int* error = nullptr);
    virtual unsigned enumerateValueNames(const std::string& key, std::vector<std::string>& out,
                                         int* error = nullptr);
    virtual unsigned enumerateValueNames(const std::wstring& key, std::vector<std::wstring>& out,
                                         int* error = nullptr);

    virtual void setRoot(HKEY root);
    // KEY_WOW64_64KEY or KEY_WOW64_32KEY; replaces the stored flags.
    virtual void setViewFlags(DWORD flags);
    virtual int getLastError();

    // Raw data of a value of any type; `type` is set only on success.
    virtual bool readValue(const std::string& key, const std::string& valueName, std::vector<BYTE>& data,
                           DWORD& type, int* error = nullptr);
    virtual bool readValue(const std::wstring& key, const std::wstring& valueName, std::vector<BYTE>& data,
                           DWORD& type, int* error = nullptr);

    // Not virtual, wide forms only: an operation with the caller's access right
    // in place of its own (the view flags are still added), giving also the
    // Windows code of its result (ERROR_SUCCESS on success and for results
    // found here, such as an empty path).
    bool keyExists(const std::wstring& key, REGSAM access, LONG* systemError, int* error = nullptr);
    bool readValue(const std::wstring& key, const std::wstring& valueName, REGSAM access, std::vector<BYTE>& data,
                   DWORD& type, LONG* systemError, int* error = nullptr);
    // Raw data of the given type, stored as it is.
    bool writeValue(const std::wstring& key, const std::wstring& valueName, REGSAM access, DWORD type,
                    const std::vector<BYTE>& data, LONG* systemError, int* error = nullptr);
    // The key of a whole path, with every missing key above it, in one call.
    bool createKey(const std::wstring& path, REGSAM access, LONG* systemError, int* error = nullptr);

private:
    class Key;
    int fail(LONG code, int* error);
    int report(int result, int* error);
    // The UTF-8 arguments of one call in UTF-16: false, with InvalidParameter
    // reported, when a text that is not empty does not convert.
    bool widen(int* error, std::initializer_list<std::pair<const std::string*, std::wstring*>> texts);
    bool finish(LONG result, int* error);
    bool finish(LONG result, LONG* systemError, int* error);
    HKEY open(const std::wstring& key, REGSAM access, int* error);
    bool rawRead(const std::wstring& key, const std::wstring& valueName, REGSAM access, DWORD wantedType,
                 std::vector<BYTE>& out, DWORD* type, int* error);
    template <class T>
    bool fixedRead(const std::wstring& key, const std::wstring& valueName, DWORD expectedType, T* value,
                   int* error);
    bool writeRaw(const std::wstring& key, const std::wstring& valueName, DWORD type, const void* data,
                  DWORD size, int* error);
    template <class Enumerate>
    unsigned enumerate(const std::wstring& key, std::vector<std::wstring>& out, DWORD capacity,
                       Enumerate next, int* error);

    HKEY m_root = HKEY_LOCAL_MACHINE;
    DWORD m_viewFlags = 0;
    int m_lastError = Ok;
};
