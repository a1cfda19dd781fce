/*
 * Reads, writes, lists and deletes registry keys and values below a chosen root key. The UTF-8
 * overloads turn their texts into wide ones with widen() and hand over to the wide overloads,
 * which do the registry work. Keys are opened relative to m_root for a single operation, with
 * m_viewFlags added to the access mask, and a Key object owns the handle until the method returns.
 * Windows status codes pass through fail() or finish() into the class's own results, and report()
 * stores those in m_lastError and in the caller's error variable. Changing the root or the view
 * flags therefore affects later calls only.
 */
#include <qvtl/Win32Registry.h>

#include <qvtl/Handle.h>
#include <qvtl/Str.h>

namespace {

using qv::str::unicodeToUtf8;
using qv::str::utf8ToUnicode;

// A text that is not empty converts to a text that is not empty, or not at all.
bool converts(const std::string& text, std::wstring& wide)
{
    wide = utf8ToUnicode(text);
    // Empty input has to pass, since an empty value name addresses the unnamed default value of a
    // key. Only an empty result from a text with content counts as a failed conversion.
    return text.empty() || !wide.empty();
}

// Keeps the order and the number of entries, so a count taken from the wide list holds for the
// narrow one too.
std::vector<std::string> toUtf8List(const std::vector<std::wstring>& list)
{
    std::vector<std::string> narrow;
    narrow.reserve(list.size());
    for (const auto& item : list)
        narrow.push_back(unicodeToUtf8(item));
    return narrow;
}

// Splits a key path at its last backslash; false when there is none.
bool splitLast(const std::wstring& path, std::wstring& parent, std::wstring& child)
{
    // For A\B\C the parent becomes A\B and the child C. A path that ends in a backslash gives an
    // empty child, which createKey() and deleteKey() refuse. Without a backslash both outputs stay
    // untouched.
    const size_t pos = path.rfind(L'\\');
    if (pos == std::wstring::npos)
        return false;
    parent = path.substr(0, pos);
    child = path.substr(pos + 1);
    return true;
}

// The validity test of Key: the registry functions leave a null handle when they open nothing, so
// null is the one value that means no key.
bool notNullKey(HKEY key)
{
    return key != nullptr;
}

// RegCloseKey returns a status in which zero is success, the reverse of a BOOL, so the result is
// compared and not passed through.
BOOL WINAPI closeKey(HKEY key)
{
    return RegCloseKey(key) == ERROR_SUCCESS;
}

}  // namespace

// Closes an opened key on every path.
class Win32Registry::Key : public qv::AutomaticHandle<HKEY, 0, &closeKey, &notNullKey> {
public:
    using AutomaticHandle::AutomaticHandle;
};

Win32Registry::~Win32Registry() = default;

// Converts the pairs of source and target in order and stops at the first text that fails. The
// failure is already reported as InvalidParameter, so callers just return. Success reports
// nothing, because the wide overload called next sets the result. Both pointers of a pair must be
// valid.
bool Win32Registry::widen(int* error, std::initializer_list<std::pair<const std::string*, std::wstring*>> texts)
{
    for (const auto& text : texts) {
        if (!converts(*text.first, *text.second)) {
            report(InvalidParameter, error);
            return false;
        }
    }
    return true;
}

// The one place where m_lastError is set in this code, so getLastError() and the caller's variable
// agree. The error pointer may be null.
int Win32Registry::report(int result, int* error)
{
    m_lastError = result;
    if (error)
        *error = result;
    return result;
}

// Expects a code other than ERROR_SUCCESS: success has no case here and would come out as Failed.
int Win32Registry::fail(LONG code, int* error)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return report(NotFound, error);
    case ERROR_ACCESS_DENIED:
        return report(AccessDenied, error);
    case ERROR_INVALID_PARAMETER:
        return report(InvalidParameter, error);
    // Codes without a case of their own end here, among them ERROR_MORE_DATA and the
    // ERROR_INVALID_HANDLE that callers pass when no handle came back.
    default:
        return report(Failed, error);
    }
}

// Closes an operation with its last Windows status: the bool returned and the reported result come
// from the same code, so they cannot disagree.
bool Win32Registry::finish(LONG result, int* error)
{
    if (result != ERROR_SUCCESS) {
        fail(result, error);
        return false;
    }
    report(Ok, error);
    return true;
}

// Also hands out the unmapped Windows code, which keeps the detail that fail() folds into Failed.
// It is written on success as well, as ERROR_SUCCESS.
bool Win32Registry::finish(LONG result, LONG* systemError, int* error)
{
    if (systemError)
        *systemError = result;
    return finish(result, error);
}

// Returns a handle the caller must close, in practice by wrapping it in a Key at once, or null
// with the failure already reported. Success is not reported here, since the operation that needs
// the key is still to come.
HKEY Win32Registry::open(const std::wstring& key, REGSAM access, int* error)
{
    HKEY handle = nullptr;
    const LONG result = RegOpenKeyExW(m_root, key.c_str(), 0, access | m_viewFlags, &handle);
    // The handle decides, not the status. If there is no handle although the status says success,
    // ERROR_INVALID_HANDLE takes its place, so fail() never receives a success code.
    if (!handle)
        fail(result != ERROR_SUCCESS ? result : ERROR_INVALID_HANDLE, error);
    return handle;
}

// ---- value type ----

DWORD Win32Registry::getValueType(const std::string& key, const std::string& valueName, int* error)
{
    std::wstring wKey, wValueName;
    if (!widen(error, {{&key, &wKey}, {&valueName, &wValueName}}))
        return 0;
    return getValueType(wKey, wValueName, error);
}

// Returns 0 on failure, but 0 is also REG_NONE, a type a value can really have. Only the reported
// result tells the two apart.
DWORD Win32Registry::getValueType(const std::wstring& key, const std::wstring& valueName, int* error)
{
    Key k(open(key, KEY_READ, error));
    if (!k)
        return 0;
    DWORD type = 0;
    // Without a data buffer or a size the call answers with the type alone, so the length of the
    // value does not matter.
    const LONG result = RegQueryValueExW(k.get(), valueName.c_str(), nullptr, &type, nullptr, nullptr);
    if (result != ERROR_SUCCESS) {
        fail(result, error);
        return 0;
    }
    report(Ok, error);
    return type;
}

// ---- strings ----

bool Win32Registry::readString(const std::string& key, const std::string& valueName, std::string& value,
                               int* error)
{
    std::wstring wKey, wValueName;
    if (!widen(error, {{&key, &wKey}, {&valueName, &wValueName}})) {
        value.clear();  // a narrow text read always replaces the caller's text
        return false;
    }
    return readString(wKey, wValueName, value, error);
}

// The wide text stays empty when the read fails, so the caller's text is replaced by an empty one
// in that case too.
bool Win32Registry::readString(const std::wstring& key, const std::wstring& valueName, std::string& value,
                               int* error)
{
    std::wstring wide;
    const bool ok = readString(key, valueName, wide, error);
    value = unicodeToUtf8(wide);
    return ok;
}

// If a name does not convert, the value keeps its old content; the UTF-8 value overload clears it
// instead.
bool Win32Registry::readString(const std::string& key, const std::string& valueName, std::wstring& value,
                               int* error)
{
    std::wstring wKey, wValueName;
    if (!widen(error, {{&key, &wKey}, {&valueName, &wValueName}}))
        return false;
    return readString(wKey, wValueName, value, error);
}

// Accepts REG_SZ and REG_EXPAND_SZ; references such as %PATH% in the latter are returned as
// stored, not expanded. If the key cannot be opened the value is left alone, while later failures
// clear it.
bool Win32Registry::readString(const std::wstring& key, const std::wstring& valueName, std::wstring& value,
                               int* error)
{
    Key k(open(key, KEY_READ, error));
    if (!k)
        return false;
    DWORD byteSize = 0;
    DWORD type = 0;
    LONG result;
    // The first pass offers zero bytes and learns the size through ERROR_MORE_DATA; the next one
    // reads. Looping, rather than reading just twice, covers a value that grows between the calls.
    // The data pointer is not null even for an empty string, and that matters: with a null pointer
    // the call would report success and deliver only the size.
    do {
        // Round up so the string's buffer holds byteSize bytes.
        value.resize((byteSize + 1) / 2);
        result = RegQueryValueExW(k.get(), valueName.c_str(), nullptr, &type,
                                  reinterpret_cast<BYTE*>(&value[0]), &byteSize);
    } while (result == ERROR_MORE_DATA);
    if (result != ERROR_SUCCESS) {
        value.clear();
        fail(result, error);
        return false;
    }
    // The type is known only after the read, so by now the string may hold the bytes of a number
    // or a binary value and has to be emptied.
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        value.clear();
        report(WrongType, error);
        return false;
    }
    // Cuts the string to what was really read, then drops one terminator if the stored data has
    // it. "ab" stored with its terminator is 6 bytes, giving 3 characters and then 2. Data stored
    // without a terminator keeps its last character.
    value.resize(byteSize / 2);
    if (!value.empty() && value.back() == L'\0')
        value.pop_back();
    report(Ok, error);
    return true;
}

bool Win32Registry::writeString(const std::string& key, const std::string& valueName, const std::string& value,
                                int* error)
{
    std::wstring wKey, wValueName;
    if (!widen(error, {{&key, &wKey}, {&valueName, &wValueName}}))
        return false;
    return writeString(wKey, wValueName, value, error);
}

// The value is converted before any key is opened, so a text that does not convert leaves the
// stored value as it was.
bool Win32Registry::writeString(const std::wstring& key, const std::wstring& valueName,
                                const std::string& value, int* error)
{
    std::wstring wValue;
    if (!widen(error, {{&value, &wValue}}))
        return false;
    return writeString(key, valueName, wValue, error);
}

bool Win32Registry::writeString(const std::string& key, const std::string& valueName,
                                const std::wstring& value, int* error)
{
    std::wstring wKey, wValueName;
    if (!widen(error, {{&key, &wKey}, {&valueName, &wValueName}}))
        return false;
    return writeString(wKey, wValueName, value, error);
}

bool Win32Registry::writeString(const std::wstring& key, const std::wstring& valueName,
                                const std::wstring& value, int* error)
{
    // The size is in bytes and includes the terminator, as REG_SZ data should: "ab" gives (2 + 1)
    // * 2 = 6. The type is always REG_SZ, so writing over a REG_EXPAND_SZ value changes its type.
    return writeRaw(key, valueName, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2), error);
}

// Shared by the string, number and binary writers. It creates the value or replaces both its type
// and its data, but the key must already exist, since open() creates nothing. The size counts
// bytes.
bool Win32Registry::writeRaw(const std::wstring& key, const std::wstring& valueName, DWORD type,
                             const void* data, DWORD size, int* error)
{
    Key k(open(key, KEY_SET_VALUE, error));
    if (!k)
        return false;
    const LONG result =
        RegSetValueExW(k.get(), valueName.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    return finish(result, error);
}

// ---- numbers ----

template <class T>
bool Win32Registry::fixedRead(const std::wstring& key, const std::wstring& valueName, DWORD expectedType,
                              T* value, int* error)
{
    Key k(open(key, KEY_READ, error));
    if (!k)
        return false;
    // The type starts as the expected one, so it counts as different only if the registry call has
    // written another.
    DWORD type = expectedType;
    DWORD size = sizeof(T);
    // Reads into a local first, so a short or failed read cannot leave the caller's number half
    // overwritten.
    T read = 0;
    const LONG result =
        RegQueryValueExW(k.get(), valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
    // A value of another type reports WrongType even when it is larger; so
    // does one too short to be the number (only its first bytes would count).
    const bool answered = result == ERROR_SUCCESS || result == ERROR_MORE_DATA;
    // A REG_QWORD read as a DWORD does not fit in 4 bytes: the call answers ERROR_MORE_DATA with
    // the type REG_QWORD, which gives WrongType here and not Failed. A REG_DWORD holding only 2
    // bytes is caught by the second test.
    const bool otherType = type != expectedType && type != REG_NONE;
    const bool partial = result == ERROR_SUCCESS && size != 0 && size < sizeof(T);
    if (answered && (otherType || partial)) {
        report(WrongType, error);
        return false;
    }
    // The caller's variable changes only with a whole number; an empty value
    // leaves it as it was.
    if (result == ERROR_SUCCESS && size == sizeof(T))
        *value = read;
    // Reached by whole numbers, empty values and real failures. A value of the expected type that
    // is too long arrives with ERROR_MORE_DATA and is reported as Failed.
    return finish(result, error);
}

bool Win32Registry::readDword(const std::string& key, const std::string& valueName, DWORD* value, int* error)
{
    std::wstring wKey, wValueName;
    if (!widen(error, {{&key, &wKey}, {&valueName, &wValueName}}))
        return false;
    return readDword(wKey, wValueName, value, error);
}

bool Win32Registry::readDword(const std::wstring& key, const std::wstring& valueName, DWORD* value, int* error)
{
    return fixedRead(key, valueName, REG_DWORD, value, error);
}

bool Win32Registry::writeDword(const std::string& key, const std::string& valueName, DWORD value, int* error)
{
    std::wstring wKey, wValueName;
    if (!widen(error, {{&key, &wKey}, {&valueName, &wValueName}}))
        return false;
    return writeDword(wKey, wValueName, value, error);
}

bool Win32Registry::writeDword(const std::wstring& key, const std::wstring& valueName, DWORD value, int* error)
{
    return writeRaw(key, valueName, REG_DWORD, &value, sizeof value, error);
}

bool Win32Registry::readQword(const std::string& key, const std::string& valueName, unsigned long long* value,
                              int* error)
{
    std::wstring wKey, wValueName;
    if (!widen(error, {{&key, &wKey}, {&valueName, &wValueName}}))
        return false;
    return readQword(wKey, wValueName, value, error);
}

bool Win32Registry::readQword(const std::wstring& key, const std::wstring& valueName,
                              unsigned long long* value, int* error)
{
    return fixedRead(key, valueName, REG_QWORD, value, error);
}

bool Win32Registry::writeQword(const std::string& key, const std::string& valueName, unsigned long long value,
                               int* error)
{
    std::wstring wKey, wValueName;
    if (!widen(error, {{&key, &wKey}, {&valueName, &wValueName}}))
        return false;
    return writeQword(wKey, wValueName, value, error);
}

bool Win32Registry::writeQword(const std::wstring& key, const std::wstring& valueName,
                               unsigned long long value, int* error)
{
    // REG_QWORD data is little-endian, so the lowest byte goes first: 0x0102030405060708 is stored
    // as 08 07 06 05 04 03 02 01. The shifts give this order without relying on how the number
    // lies in memory.
    BYTE bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<BYTE>(value >> (8 * i));
    return writeRaw(key, valueName, REG_QWORD, bytes, sizeof bytes, error);
}

// ---- raw reads ----

bool Win32Registry::rawRead(const std::wstring& key, const std::wstring& valueName, REGSAM access,
                            DWORD wantedType, std::vector<BYTE>& out, DWORD* type, int* error)
{
    // The access mask comes from the caller, so each reader asks for no more than it needs.
    Key k(open(key, access, error));
    if (!k)
        return false;
    DWORD valueType = 0;
    DWORD byteSize = 0;
    // This call fetches only the type and the size; the data follows once the type is accepted and
    // the buffer has its size.
    LONG result = RegQueryValueExW(k.get(), valueName.c_str(), nullptr, &valueType, nullptr, &byteSize);
    if (result != ERROR_SUCCESS) {
        fail(result, error);
        return false;
    }
    // REG_NONE serves as the wildcard that accepts every type. A mismatch is found before the
    // output buffer is touched, so the caller's bytes survive it.
    if (wantedType != REG_NONE && valueType != wantedType) {
        report(WrongType, error);
        return false;
    }
    out.assign(byteSize, 0);
    // An empty value is a success with no bytes and needs no second call. If the value grows
    // between the two calls, the second fails with ERROR_MORE_DATA and is reported as Failed.
    if (byteSize != 0) {
        result = RegQueryValueExW(k.get(), valueName.c_str(), nullptr, nullptr, out.data(), &byteSize);
        if (result != ERROR_SUCCESS) {
            fail(result, error);
            return false;
        }
    }
    if (type)
        *type = valueType;
    report(Ok, error);
    return true;
}

bool Win32Registry::readBinary(const std::string& key, const std::string& valueName, std::vector<BYTE>& out,
                               int* error)
{
    std::wstring wKey, wValueName;
    if (!widen(error, {{&key, &wKey}, {&valueName, &wValueName}}))
        return false;
    return readBinary(wKey, wValueName, out, error);
}

bool Win32Registry::readBinary(const std::wstring& key, const std::wstring& valueName, std::vector<BYTE>& out,
                               int* error)
{
    // KEY_QUERY_VALUE is enough to read one value, so this also works where listing subkeys is not
    // allowed, which KEY_READ would ask for as well.
    return rawRead(key, valueName, KEY_QUERY_VALUE, REG_BINARY, out, nullptr, error);
}

bool Win32Registry::writeBinary(const std::string& key, const std::string& valueName,
                                const std::vector<BYTE>& data, int* error)
{
    std::wstring wKey, wValueName;
    if (!widen(error, {{&key, &wKey}, {&valueName, &wValueName}}))
        return false;
    return writeBinary(wKey, wValueName, data, error);
}

bool Win32Registry::writeBinary(const std::wstring& key, const std::wstring& valueName,
                                const std::vector<BYTE>& data, int* error)
{
    return writeRaw(key, valueName, REG_BINARY, data.data(), static_cast<DWORD>(data.size()), error);
}

bool Win32Registry::readValue(const std::string& key, const std::string& valueName, std::vector<BYTE>& data,
                              DWORD& type, int* error)
{
    std::wstring wKey, wValueName;
    if (!widen(error, {{&key, &wKey}, {&valueName, &wValueName}}))
        return false;
    return readValue(wKey, wValueName, data, type, error);
}

bool Win32Registry::readValue(const std::wstring& key, const std::wstring& valueName, std::vector<BYTE>& data,
                              DWORD& type, int* error)
{
    // Takes any type and hands it back, so the caller has to interpret the bytes by it.
    return rawRead(key, valueName, KEY_READ, REG_NONE, data, &type, error);
}

// ---- multi-strings ----

bool Win32Registry::readMultiString(const std::string& key, const std::string& valueName,
                                    std::vector<std::string>& out, int* error)
{
    std::wstring wKey, wValueName;
    std::vector<std::wstring> wide;
    // If a name does not convert, the && skips the read and the wide list stays empty. The
    // caller's list is therefore replaced on every path, with an empty one on failure.
    const bool ok = widen(error, {{&key, &wKey}, {&valueName, &wValueName}}) &&
                    readMultiString(wKey, wValueName, wide, error);
    out = toUtf8List(wide);
    return ok;
}

bool Win32Registry::readMultiString(const std::wstring& key, const std::wstring& valueName,
                                    std::vector<std::wstring>& out, int* error)
{
    std::vector<BYTE> raw;
    if (!rawRead(key, valueName, KEY_READ, REG_MULTI_SZ, raw, nullptr, error))
        return false;
    if (raw.empty())
        return true;
    const wchar_t* chars = reinterpret_cast<const wchar_t*>(raw.data());
    // Counts UTF-16 units; an odd last byte is dropped by the division.
    const size_t count = raw.size() / 2;
    // Each terminator closes the entry that began at start. For a\0bc\0\0 the one at index 1
    // yields "a", the one at 4 yields "bc", and at 5 the index equals start, which ends the list.
    std::vector<std::wstring> list;
    size_t start = 0;
    for (size_t i = 0; i < count; ++i) {
        if (chars[i] != L'\0')
            continue;
        if (i == start)
            break;  // an empty entry ends the list
        list.emplace_back(chars + start, i - start);
        start = i + 1;
    }
    // The entries are collected in a local list, so the caller's list is replaced in one step
    // after parsing.
    out.swap(list);
    return true;
}

bool Win32Registry::writeMultiString(const std::string& key, const std::string& valueName,
                                     const std::vector<std::string>& list, int* error)
{
    std::wstring wKey, wValueName;
    if (!widen(error, {{&key, &wKey}, {&valueName, &wValueName}}))
        return false;
    std::vector<std::wstring> wide(list.size());
    // Every entry is converted before the key is opened, so one bad entry means that nothing is
    // written.
    for (size_t i = 0; i < list.size(); ++i) {
        if (!widen(error, {{&list[i], &wide[i]}}))
            return false;
    }
    return writeMultiString(wKey, wValueName, wide, error);
}

bool Win32Registry::writeMultiString(const std::wstring& key, const std::wstring& valueName,
                                     const std::vector<std::wstring>& list, int* error)
{
    Key k(open(key, KEY_SET_VALUE, error));
    if (!k)
        return false;
    std::wstring data;
    if (list.empty()) {
        // An empty list is stored as two terminators, 4 bytes. readMultiString() stops at the
        // first of them and gives back an empty list.
        data.assign(2, L'\0');
    } else {
        for (const auto& item : list) {
            // An empty entry would look like the end of the list and hide all entries after it
            // from a reader, so the whole write is refused.
            if (item.empty()) {
                report(InvalidParameter, error);
                return false;
            }
            data += item;
            data += L'\0';
        }
        // The extra terminator ends the list. The entries "a" and "bc" become a\0bc\0\0, which is
        // 6 characters and 12 bytes.
        data += L'\0';
    }
    const LONG result = RegSetValueExW(k.get(), valueName.c_str(), 0, REG_MULTI_SZ,
                                       reinterpret_cast<const BYTE*>(data.data()),
                                       static_cast<DWORD>(data.size() * 2));
    return finish(result, error);
}

// ---- values and keys ----

bool Win32Registry::deleteValue(const std::string& key, const std::string& valueName, int* error)
{
    std::wstring wKey, wValueName;
    if (!widen(error, {{&key, &wKey}, {&valueName, &wValueName}}))
        return false;
    return deleteValue(wKey, wValueName, error);
}

// Deleting a value that does not exist returns false with NotFound, so a caller that only wants it
// gone has to accept that result.
bool Win32Registry::deleteValue(const std::wstring& key, const std::wstring& valueName, int* error)
{
    Key k(open(key, KEY_SET_VALUE, error));
    if (!k)
        return false;
    const LONG result = RegDeleteValueW(k.get(), valueName.c_str());
    return finish(result, error);
}

bool Win32Registry::keyExists(const std::string& key, int* error)
{
    std::wstring wKey;
    if (!widen(error, {{&key, &wKey}}))
        return false;
    return keyExists(wKey, error);
}

bool Win32Registry::keyExists(const std::wstring& key, int* error)
{
    // READ_CONTROL is a small right, so a key whose values the caller may not read can still be
    // found. False does not always mean absent: the result tells NotFound from AccessDenied.
    Key k(open(key, READ_CONTROL, error));
    if (!k)
        return false;
    report(Ok, error);
    return true;
}

bool Win32Registry::keyExists(const std::string& parent, const std::string& child, int* error)
{
    std::wstring wParent, wChild;
    if (!widen(error, {{&parent, &wParent}, {&child, &wChild}}))
        return false;
    return keyExists(wParent, wChild, error);
}

bool Win32Registry::keyExists(const std::wstring& parent, const std::wstring& child, int* error)
{
    return keyExists(parent + L"\\" + child, error);
}

bool Win32Registry::createKey(const std::string& parent, const std::string& child, int* error)
{
    std::wstring wParent, wChild;
    if (!widen(error, {{&parent, &wParent}, {&child, &wChild}}))
        return false;
    return createKey(wParent, wChild, error);
}

bool Win32Registry::createKey(const std::wstring& parent, const std::wstring& child, int* error)
{
    return createKey(parent, child, static_cast<DWORD>(REG_OPTION_NON_VOLATILE), error);
}

bool Win32Registry::createKey(const std::string& parent, const std::string& child, DWORD options, int* error)
{
    std::wstring wParent, wChild;
    if (!widen(error, {{&parent, &wParent}, {&child, &wChild}}))
        return false;
    return createKey(wParent, wChild, options, error);
}

bool Win32Registry::createKey(const std::wstring& parent, const std::wstring& child, DWORD options, int* error)
{
    // Without a child the path would end in a backslash and name no new key.
    if (child.empty()) {
        report(InvalidParameter, error);
        return false;
    }
    const std::wstring path = parent + L"\\" + child;
    HKEY handle = nullptr;
    // Opens the key if it already exists, and that counts as success too; the caller cannot tell
    // the cases apart, as the disposition is not asked for. Missing keys along the path are
    // created as well. The handle is needed only as proof and is closed on return.
    const LONG result = RegCreateKeyExW(m_root, path.c_str(), 0, nullptr, options,
                                        KEY_CREATE_SUB_KEY | m_viewFlags, nullptr, &handle, nullptr);
    Key k(handle);
    if (result != ERROR_SUCCESS || !k) {
        fail(result != ERROR_SUCCESS ? result : ERROR_INVALID_HANDLE, error);
        return false;
    }
    report(Ok, error);
    return true;
}

bool Win32Registry::deleteKey(const std::string& parent, const std::string& child, int* error)
{
    std::wstring wParent, wChild;
    if (!widen(error, {{&parent, &wParent}, {&child, &wChild}}))
        return false;
    return deleteKey(wParent, wChild, error);
}

bool Win32Registry::deleteKey(const std::wstring& parent, const std::wstring& child, int* error)
{
    // The child must name a key below the parent, so that the call cannot fall on the parent
    // itself.
    if (child.empty()) {
        report(InvalidParameter, error);
        return false;
    }
    Key k(open(parent, KEY_READ, error));
    if (!k)
        return false;
    // RegDeleteKeyW refuses a key that still has subkeys; deleteTree() is the method for those.
    // The rights of the parent's handle do not matter for the deletion, so KEY_READ is enough to
    // open it.
    const LONG result = RegDeleteKeyW(k.get(), child.c_str());
    return finish(result, error);
}

bool Win32Registry::deleteKey(const std::string& path, int* error)
{
    std::wstring wPath;
    if (!widen(error, {{&path, &wPath}}))
        return false;
    return deleteKey(wPath, error);
}

bool Win32Registry::deleteKey(const std::wstring& path, int* error)
{
    std::wstring parent, child;
    // A path with a single component has no parent to open and is refused, unlike in
    // createKeyPath(), where it ends the recursion.
    if (path.empty() || !splitLast(path, parent, child)) {
        report(InvalidParameter, error);
        return false;
    }
    return deleteKey(parent, child, error);
}

bool Win32Registry::createKeyPath(const std::string& path, int* error)
{
    std::wstring wPath;
    if (!widen(error, {{&path, &wPath}}))
        return false;
    return createKeyPath(wPath, error);
}

bool Win32Registry::createKeyPath(const std::wstring& path, int* error)
{
    std::wstring parent, child;
    // The end of the recursion: a path without a backslash is taken as the starting point and is
    // not created by this call itself.
    if (path.empty() || !splitLast(path, parent, child)) {
        report(Ok, error);
        return true;
    }
    // Parents come first. For A\B\C the calls run down to A, then createKey() makes A\B and after
    // it A\B\C. The first failure stops the chain and keeps its reported result, while keys
    // already made stay.
    if (!createKeyPath(parent, error))
        return false;
    return createKey(parent, child, error);
}

bool Win32Registry::deleteTree(const std::string& parent, const std::string& child, int* error)
{
    std::wstring wParent, wChild;
    if (!widen(error, {{&parent, &wParent}, {&child, &wChild}}))
        return false;
    return deleteTree(wParent, wChild, error);
}

bool Win32Registry::deleteTree(const std::wstring& parent, const std::wstring& child, int* error)
{
    // Refused before anything is opened, so a missing name can never turn into a deletion of the
    // parent's own contents.
    if (child.empty()) {
        report(InvalidParameter, error);
        return false;
    }
    // These are the rights RegDeleteTreeW needs on the handle to walk through the subkeys and
    // remove them.
    Key k(open(parent, DELETE | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, error));
    if (!k)
        return false;
    const LONG result = RegDeleteTreeW(k.get(), child.c_str());
    return finish(result, error);
}

// ---- enumeration ----

template <class Enumerate>
unsigned Win32Registry::enumerate(const std::wstring& key, std::vector<std::wstring>& out, DWORD capacity,
                                  Enumerate next, int* error)
{
    // The count returned is 0 for an empty key and for a failure, so callers need the reported
    // result to tell them apart. If the key does not open, the list keeps its old entries.
    Key k(open(key, KEY_READ, error));
    if (!k)
        return 0;
    out.clear();
    std::vector<wchar_t> name(capacity);
    for (DWORD index = 0;; ++index) {
        // The call overwrites the length with that of the name it found, so it is set anew in each
        // round. Otherwise "ab" would leave 2 behind, and a longer name after it would fail with
        // ERROR_MORE_DATA.
        DWORD length = capacity;
        const LONG result = next(k.get(), index, name.data(), &length);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS) {
            // A failure halfway discards the names found so far, so a partial list is never
            // mistaken for a complete one.
            out.clear();
            fail(result, error);
            return 0;
        }
        // The returned length excludes the terminator, so it is exactly the length of the name.
        out.emplace_back(name.data(), length);
    }
    report(Ok, error);
    return static_cast<unsigned>(out.size());
}

unsigned Win32Registry::enumerateSubKeys(const std::string& key, std::vector<std::string>& out, int* error)
{
    std::wstring wKey;
    if (!widen(error, {{&key, &wKey}}))
        return 0;
    std::vector<std::wstring> wide;
    const unsigned count = enumerateSubKeys(wKey, wide, error);
    // The count alone cannot show a failure, so the stored result is tested. The caller's list
    // changes only after a complete listing, and an empty key does empty it.
    if (m_lastError == Ok)
        out = toUtf8List(wide);
    return count;
}

unsigned Win32Registry::enumerateSubKeys(const std::wstring& key, std::vector<std::wstring>& out, int* error)
{
    // 255 characters, the longest key name, and the terminator.
    return enumerate(key, out, 256,
                     [](HKEY k, DWORD index, wchar_t* name, DWORD* length) {
                         return RegEnumKeyExW(k, index, name, length, nullptr, nullptr, nullptr, nullptr);
                     },
                     error);
}

unsigned Win32Registry::enumerateValueNames(const std::string& key, std::vector<std::string>& out, int* error)
{
    std::wstring wKey;
    if (!widen(error, {{&key, &wKey}}))
        return 0;
    std::vector<std::wstring> wide;
    const unsigned count = enumerateValueNames(wKey, wide, error);
    if (m_lastError == Ok)
        out = toUtf8List(wide);
    return count;
}

unsigned Win32Registry::enumerateValueNames(const std::wstring& key, std::vector<std::wstring>& out,
                                            int* error)
{
    // The capacity counts characters, including the terminator. The buffer is allocated once in
    // enumerate() and used again for every name.
    return enumerate(key, out, 32767,
                     [](HKEY k, DWORD index, wchar_t* name, DWORD* length) {
                         return RegEnumValueW(k, index, name, length, nullptr, nullptr, nullptr, nullptr);
                     },
                     error);
}

// ---- the caller's access right ----

bool Win32Registry::keyExists(const std::wstring& key, REGSAM access, LONG* systemError, int* error)
{
    // Opens the key directly, since open() reports a failure without handing out the Windows code
    // that systemError is to receive. The Key then closes whatever was opened.
    HKEY handle = nullptr;
    const LONG result = RegOpenKeyExW(m_root, key.c_str(), 0, access | m_viewFlags, &handle);
    Key k(handle);
    // A key that opened counts as success; without a handle the status is used, or
    // ERROR_INVALID_HANDLE if the status itself claims success.
    return finish(k ? ERROR_SUCCESS : result != ERROR_SUCCESS ? result : ERROR_INVALID_HANDLE, systemError, error);
}

bool Win32Registry::readValue(const std::wstring& key, const std::wstring& valueName, REGSAM access,
                              std::vector<BYTE>& data, DWORD& type, LONG* systemError, int* error)
{
    HKEY handle = nullptr;
    LONG result = RegOpenKeyExW(m_root, key.c_str(), 0, access | m_viewFlags, &handle);
    Key k(handle);
    if (!k)
        return finish(result != ERROR_SUCCESS ? result : ERROR_INVALID_HANDLE, systemError, error);
    // Size first, then the data; the output changes only on success.
    DWORD valueType = 0;
    DWORD byteSize = 0;
    result = RegQueryValueExW(k.get(), valueName.c_str(), nullptr, &valueType, nullptr, &byteSize);
    if (result == ERROR_SUCCESS) {
        std::vector<BYTE> bytes(byteSize, 0);
        if (byteSize != 0)
            result = RegQueryValueExW(k.get(), valueName.c_str(), nullptr, nullptr, bytes.data(), &byteSize);
        if (result == ERROR_SUCCESS) {
            // The value may have shrunk between the two calls: if 8 bytes were announced and 4
            // read, only those 4 are kept. If it grew, the read fails with ERROR_MORE_DATA and
            // neither data nor type changes.
            bytes.resize(byteSize);
            data.swap(bytes);
            type = valueType;
        }
    }
    return finish(result, systemError, error);
}

// The caller's access mask has to include KEY_SET_VALUE for the write to succeed. The bytes are
// stored as given, so text data needs its terminators already in place.
bool Win32Registry::writeValue(const std::wstring& key, const std::wstring& valueName, REGSAM access, DWORD type,
                               const std::vector<BYTE>& data, LONG* systemError, int* error)
{
    HKEY handle = nullptr;
    LONG result = RegOpenKeyExW(m_root, key.c_str(), 0, access | m_viewFlags, &handle);
    Key k(handle);
    if (!k)
        return finish(result != ERROR_SUCCESS ? result : ERROR_INVALID_HANDLE, systemError, error);
    result = RegSetValueExW(k.get(), valueName.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    return finish(result, systemError, error);
}

bool Win32Registry::createKey(const std::wstring& path, REGSAM access, LONG* systemError, int* error)
{
    // The registry is not called at all here, so systemError gets ERROR_SUCCESS while the result
    // is InvalidParameter. Callers must check the return value and not systemError alone.
    if (path.empty()) {
        if (systemError)
            *systemError = ERROR_SUCCESS;
        report(InvalidParameter, error);
        return false;
    }
    HKEY handle = nullptr;
    // Here the caller's access mask also governs the handle asked for, so creation can fail on a
    // right that creating a key would not need by itself.
    const LONG result = RegCreateKeyExW(m_root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        access | m_viewFlags, nullptr, &handle, nullptr);
    Key k(handle);
    return finish(k ? ERROR_SUCCESS : result != ERROR_SUCCESS ? result : ERROR_INVALID_HANDLE, systemError, error);
}

// ---- settings ----

void Win32Registry::setRoot(HKEY root) { m_root = root; }

// The flags are combined with the access mask of every open and create call, so they must be bits
// that are valid in such a mask.
void Win32Registry::setViewFlags(DWORD flags) { m_viewFlags = flags; }

// Gives the class's own result, not a Windows code. Every reported success or failure overwrites
// it, so read it before the next call on the same object.
int Win32Registry::getLastError() { return m_lastError; }
