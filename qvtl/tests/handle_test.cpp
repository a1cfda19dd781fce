// The owning handle template (moves, reset, release, values that are never
// closed, shared holders), its kinds over real kernel objects, modules and
// local memory, and security descriptors from SDDL text with the
// built-in group tests.
#include <qvtl/Handle.h>
#include <qvtl/Security.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// A recording close: every handle closed, in order.
std::vector<HANDLE> g_closed;

// Stands in for CloseHandle and only notes the value, so made-up handles such as 0x10 never reach
// Windows. It returns TRUE, as a close that worked would.
BOOL WINAPI recordClose(HANDLE handle)
{
    g_closed.push_back(handle);
    return TRUE;
}

using Recorded = qv::AutomaticHandle<HANDLE, 99, &recordClose, &qv::notNullAndValidHandle>;

HANDLE fake(uintptr_t value)
{
    return reinterpret_cast<HANDLE>(value);
}

class OwnedHandle : public ::testing::Test {
protected:
    // The list is global and outlives a test, so closes noted by an earlier test would be counted
    // here if it were not emptied.
    void SetUp() override { g_closed.clear(); }
};

TEST_F(OwnedHandle, EndClosesOnce)
{
    { Recorded held(fake(0x10)); }
    // The inner block has ended by now, so the holder's destructor has run. A second close would
    // add another 0x10 and fail the comparison.
    EXPECT_EQ(g_closed, std::vector<HANDLE>{fake(0x10)});
}

TEST_F(OwnedHandle, MovePassesOwnership)
{
    {
        Recorded first(fake(0x10));
        Recorded second(std::move(first));
        // A moved-from holder reads as null, which leaves its destructor nothing to close.
        // Otherwise 0x10 would be closed by both holders.
        EXPECT_EQ(first.get(), nullptr);
        EXPECT_EQ(second.get(), fake(0x10));
        Recorded third(fake(0x20));
        third = std::move(second);  // the old 0x20 goes now
        EXPECT_EQ(g_closed, std::vector<HANDLE>{fake(0x20)});
        EXPECT_EQ(second.get(), nullptr);
        EXPECT_EQ(third.get(), fake(0x10));
        third = std::move(third);  // self-move keeps it
        EXPECT_EQ(third.get(), fake(0x10));
    }
    // At the end of the block only the third holder still owns something. The list therefore shows
    // 0x20 from the move assignment first, then 0x10 from the destructor, and neither twice.
    EXPECT_EQ(g_closed, (std::vector<HANDLE>{fake(0x20), fake(0x10)}));
}

TEST_F(OwnedHandle, ResetClosesTheOldOne)
{
    {
        Recorded held(fake(0x10));
        held.reset(fake(0x20));
        EXPECT_EQ(g_closed, std::vector<HANDLE>{fake(0x10)});
        held.reset();
        EXPECT_EQ(g_closed, (std::vector<HANDLE>{fake(0x10), fake(0x20)}));
        EXPECT_FALSE(held);
    }
    // The holder was already empty at the end of its block, so its destructor added no third
    // entry.
    EXPECT_EQ(g_closed.size(), 2u);
}

TEST_F(OwnedHandle, ReleaseGivesItUpUnclosed)
{
    {
        Recorded held(fake(0x10));
        EXPECT_EQ(held.release(), fake(0x10));
        EXPECT_EQ(held.get(), nullptr);
    }
    EXPECT_TRUE(g_closed.empty());
}

TEST_F(OwnedHandle, ReceiveClosesAndGivesTheSlot)
{
    Recorded held(fake(0x10));
    // The old value is closed before the address of the slot is handed out. A Windows call with an
    // output parameter can then write its new handle straight into the holder without losing the
    // old one.
    HANDLE* slot = held.receive();
    EXPECT_EQ(g_closed, std::vector<HANDLE>{fake(0x10)});
    *slot = fake(0x30);
    EXPECT_EQ(held.get(), fake(0x30));
}

TEST_F(OwnedHandle, SharedHolderClosesWithTheLastOwner)
{
    auto first = Recorded::make(fake(0x10));
    // The shared holder can be copied, unlike a plain move between two owners. The close waits
    // until both copies have been reset.
    auto second = first;
    first.reset();
    EXPECT_TRUE(g_closed.empty());
    second.reset();
    EXPECT_EQ(g_closed, std::vector<HANDLE>{fake(0x10)});
}

// Values that stand for "no handle" are never closed.
class NoHandle : public ::testing::TestWithParam<HANDLE> {
protected:
    void SetUp() override { g_closed.clear(); }
};

TEST_P(NoHandle, IsNeverClosed)
{
    {
        // The value goes through construction, a reset, a move and two destructors, so the empty
        // list at the end covers each of these places where a close could happen.
        Recorded held(GetParam());
        EXPECT_FALSE(held.valid());
        EXPECT_FALSE(held);
        held.reset(GetParam());
        Recorded moved(std::move(held));
    }
    EXPECT_TRUE(g_closed.empty());
}

// Windows calls report failure in both ways: CreateEventW gives null, while CreateFileW gives
// INVALID_HANDLE_VALUE.
INSTANTIATE_TEST_SUITE_P(Values, NoHandle, ::testing::Values(HANDLE(nullptr), INVALID_HANDLE_VALUE));

// --- the kinds over real objects ------------------------------------------------

bool isOpen(HANDLE handle)
{
    DWORD flags = 0;
    // The call fails for a value that is not an open handle of this process, so success alone
    // answers the question and the flags are ignored.
    return GetHandleInformation(handle, &flags) != FALSE;
}

TEST(HandleKinds, KernelHandleClosesTheObject)
{
    HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(raw, nullptr);
    {
        qv::KernelHandle event(raw);
        EXPECT_TRUE(event);
        EXPECT_TRUE(isOpen(raw));
    }
    // This must follow the close directly. Windows may give a freed handle value to the next
    // object opened, and the old number would then look open again.
    EXPECT_FALSE(isOpen(raw));
}

TEST(HandleKinds, ReleasedKernelHandleStaysOpen)
{
    HANDLE raw = nullptr;
    {
        qv::KernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        raw = event.release();
    }
    EXPECT_TRUE(isOpen(raw));
    // After the release the test is the owner again and has to close the event itself.
    CloseHandle(raw);
}

TEST(HandleKinds, ModuleHandleFreesTheLibrary)
{
    // A library the test does not import: loaded only through the holder.
    ASSERT_EQ(GetModuleHandleW(L"version.dll"), nullptr);
    {
        qv::ModuleHandle module(LoadLibraryW(L"version.dll"));
        ASSERT_TRUE(module);
        // GetModuleHandleW adds no reference to the library, so asking here does not keep it
        // loaded past the end of the block.
        EXPECT_EQ(GetModuleHandleW(L"version.dll"), module.get());
    }
    EXPECT_EQ(GetModuleHandleW(L"version.dll"), nullptr);
}

TEST(HandleKinds, LocalMemoryIsFreed)
{
    HLOCAL raw = LocalAlloc(LMEM_FIXED, 16);
    ASSERT_NE(raw, nullptr);
    {
        qv::LocalMemory memory(raw);
        EXPECT_EQ(LocalSize(raw), 16u);
    }
    // A second free of freed memory fails; the holder's free was the first.
    EXPECT_NE(LocalFree(raw), nullptr);
}

// --- security descriptors from SDDL -------------------------------------------

TEST(SecurityDescriptor, ConvertsNarrowAndWideText)
{
    // The text has two bracketed entries, one for the system account and one for the
    // administrators group. These are the two ACEs counted below.
    qv::security::SecurityDescriptor wide(std::wstring(L"D:P(A;;GA;;;SY)(A;;GR;;;BA)"));
    qv::security::SecurityDescriptor narrow(std::string("D:P(A;;GA;;;SY)(A;;GR;;;BA)"));
    // The loop goes over pointers so that both objects get the same checks without being copied.
    for (qv::security::SecurityDescriptor* sd : {&wide, &narrow}) {
        ASSERT_TRUE(*sd);
        EXPECT_EQ(sd->error(), 0u);
        SECURITY_ATTRIBUTES* attributes = sd->attributes();
        ASSERT_NE(attributes, nullptr);
        EXPECT_EQ(attributes->nLength, sizeof(SECURITY_ATTRIBUTES));
        // The attributes point at the holder's own descriptor, so they can be used only while the
        // holder lives.
        EXPECT_EQ(attributes->lpSecurityDescriptor, sd->get());
        EXPECT_FALSE(attributes->bInheritHandle);
        ASSERT_NE(sd->dacl(), nullptr);
        EXPECT_EQ(sd->dacl()->AceCount, 2u);
    }
}

// Text that does not convert leaves no descriptor: default security.
class BadSddl : public ::testing::TestWithParam<const char*> {};

TEST_P(BadSddl, LeavesNoDescriptorAndKeepsTheError)
{
    // The braces matter: with round brackets this line would declare a function taking a parameter
    // named GetParam, not an object.
    const qv::security::SecurityDescriptor sd{std::string(GetParam())};
    EXPECT_FALSE(sd);
    EXPECT_EQ(sd.get(), nullptr);
    EXPECT_NE(sd.error(), 0u);
    EXPECT_EQ(sd.dacl(), nullptr);
    qv::security::SecurityDescriptor copy = qv::security::SecurityDescriptor(std::string(GetParam()));
    EXPECT_EQ(copy.attributes(), nullptr);
}

// The texts fail for different reasons: an unknown account, an unknown entry type, and no SDDL
// form at all.
INSTANTIATE_TEST_SUITE_P(Texts, BadSddl,
                         ::testing::Values("D:(A;;GA;;;NOSUCHSID)", "D:(X;;GA;;;SY)", "not sddl at all"));

TEST(SecurityDescriptor, NoneMeansDefaultSecurity)
{
    qv::security::SecurityDescriptor none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.error(), 0u);
    // Null attributes passed to a create call ask Windows for default security, so an empty
    // descriptor can be handed on without a special case.
    EXPECT_EQ(none.attributes(), nullptr);
}

TEST(SecurityDescriptor, UsedOnANamedObjectReadsBack)
{
    qv::security::SecurityDescriptor sd(std::wstring(L"D:(A;;GA;;;SY)(A;;GA;;;BA)"));
    ASSERT_TRUE(sd);
    // The process id keeps runs at the same time apart. If the name already existed, CreateEventW
    // would open that event and ignore the descriptor given here.
    const std::wstring name = L"qvtl_sddl_test_" + std::to_wstring(GetCurrentProcessId());
    qv::KernelHandle event(CreateEventW(sd.attributes(), TRUE, FALSE, name.c_str()));
    ASSERT_TRUE(event);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR read = nullptr;
    ASSERT_EQ(GetSecurityInfo(event.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &read),
              static_cast<DWORD>(ERROR_SUCCESS));
    // The DACL pointer leads into this one block, so only the block is freed, and it must live
    // until the count has been checked.
    qv::LocalMemory owned(read);
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 2u);
}

TEST(SecurityDescriptor, FreeingKeepsTheLastError)
{
    {
        qv::security::SecurityDescriptor sd(std::wstring(L"D:(A;;GA;;;SY)"));
        // The error is set inside the block so that the descriptor's destructor runs between this
        // call and the check.
        SetLastError(ERROR_PIPE_BUSY);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
}

// --- built-in group membership -------------------------------------------------

// An impersonation copy of the process token; with the Administrators group
// for deny only when `withoutAdministrators`.
HANDLE impersonationToken(bool withoutAdministrators)
{
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &own))
        return nullptr;
    // The holder closes the token on each way out, while the plain copy in own stays usable for
    // the calls below.
    qv::KernelHandle ownToken(own);
    qv::KernelHandle source;
    if (withoutAdministrators) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof sid;
        // The size goes in as the room in the buffer and comes back as the length of the SID.
        CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size);
        SID_AND_ATTRIBUTES disabled = {sid, 0};
        // The single entry is the SID to be turned to deny only. No privileges are removed and no
        // restricting SIDs are added.
        if (!CreateRestrictedToken(own, 0, 1, &disabled, 0, nullptr, 0, nullptr, source.receive()))
            return nullptr;
    }
    HANDLE impersonation = nullptr;
    // Without the restriction the source holder is empty and the process token itself is copied.
    // The caller owns the result, which is null if a step failed.
    if (!DuplicateToken(source ? source.get() : own, SecurityImpersonation, &impersonation))
        return nullptr;
    return impersonation;
}

TEST(BuiltinGroups, AdministratorsOfTheseTokens)
{
    // Every Wine process runs as an administrator.
    EXPECT_TRUE(qv::security::isCurrentUserAdministrator());
    const qv::KernelHandle full(impersonationToken(false));
    ASSERT_TRUE(full);
    EXPECT_TRUE(qv::security::isTokenAdministrator(full.get()));
    EXPECT_TRUE(qv::security::isTokenInBuiltinGroup(full.get(), DOMAIN_ALIAS_RID_ADMINS));
    const qv::KernelHandle restricted(impersonationToken(true));
    ASSERT_TRUE(restricted);
    // The group is still listed in this token, but for deny only, and that does not count as
    // membership.
    EXPECT_FALSE(qv::security::isTokenAdministrator(restricted.get()));
    // A primary token cannot be asked: a failure counts as not a member.
    HANDLE primary = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &primary));
    const qv::KernelHandle primaryToken(primary);
    EXPECT_FALSE(qv::security::isTokenAdministrator(primaryToken.get()));
}

}  // namespace
