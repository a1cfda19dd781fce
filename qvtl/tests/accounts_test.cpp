// Account names, credentials, account properties and account rights over
// the scripted network-user and LSA calls.
#include "account_fakes.h"
#include "test_log.h"

#include <qvtl/Exception.h>
#include <qvtl/Privileges.h>
#include <qvtl/user.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qv::users::AccountName;
using qv::users::Credentials;
using Calls = std::vector<std::string>;

// One spelling of an account name and the five readings expected from it. The members point at
// string literals, so gtest can copy the rows freely.
struct NameCase {
    const wchar_t* qualified;
    const wchar_t* domain;
    const wchar_t* user;
    // The domain and its backslash are dropped when the domain is empty, so L".\\carol" reads as
    // plain carol.
    const wchar_t* sam;
    // Differs from sam just for an empty domain, where a leading ".\" stands in for it.
    const wchar_t* samLocal;
    // User first, then "@" and the domain. With an empty domain the "@" is left out too.
    const wchar_t* principal;
};

class AccountNameParsing : public testing::TestWithParam<NameCase> {};

TEST_P(AccountNameParsing, SplitsAndQualifies)
{
    const NameCase& c = GetParam();
    AccountName name(c.qualified);
    EXPECT_EQ(name.domain(), c.domain);
    EXPECT_EQ(name.userName(), c.user);
    EXPECT_EQ(name.qualifiedName(qv::users::SamCompatible), c.sam);
    EXPECT_EQ(name.qualifiedName(qv::users::SamCompatibleLocal), c.samLocal);
    EXPECT_EQ(name.qualifiedName(qv::users::UserPrincipal), c.principal);
}

// The rows fix the parsing rules. A backslash takes precedence over "@", so CORP\eve@x has the
// user eve@x and its principal form carries two "@" signs. A domain of "." becomes empty in either
// notation, as .\carol and frank@. show. Empty input is accepted and yields empty parts, yet its
// local SAM form is still ".\".
INSTANTIATE_TEST_SUITE_P(Names, AccountNameParsing, testing::Values(
    NameCase{L"CORP\\alice", L"CORP", L"alice", L"CORP\\alice", L"CORP\\alice", L"alice@CORP"},
    NameCase{L"bob@corp.example", L"corp.example", L"bob", L"corp.example\\bob", L"corp.example\\bob",
             L"bob@corp.example"},
    NameCase{L".\\carol", L"", L"carol", L"carol", L".\\carol", L"carol"},
    NameCase{L"dave", L"", L"dave", L"dave", L".\\dave", L"dave"},
    NameCase{L"CORP\\eve@x", L"CORP", L"eve@x", L"CORP\\eve@x", L"CORP\\eve@x", L"eve@x@CORP"},
    NameCase{L"frank@.", L"", L"frank", L"frank", L".\\frank", L"frank"},
    NameCase{L"", L"", L"", L"", L".\\", L""}));

TEST(Credentials, LogTextNamesTheAccountNeverThePassword)
{
    // The account part is the local SAM form, which is why the bare name bob appears as .\bob. A
    // missing password gets its own marker, so a log tells the two cases apart.
    EXPECT_EQ(Credentials(L"CORP\\alice", L"s3cret!").toLogString(), L"CORP\\alice:<password>");
    EXPECT_EQ(Credentials(L"bob", L"").toLogString(), L".\\bob:<no password>");
    // The letters "pw" do not occur in the <password> marker, so a hit here could come from
    // nothing but the password itself.
    EXPECT_EQ(Credentials(L"bob", L"pw").toLogString().find(L"pw"), std::wstring::npos);
}

TEST(Credentials, EmptyMeansOwnAccount)
{
    EXPECT_TRUE(Credentials().isEmpty());
    // The user name alone decides: a domain and a password without a user still count as empty,
    // while a user without a password does not.
    EXPECT_TRUE(Credentials(L"CORP\\", L"pw").isEmpty());
    EXPECT_FALSE(Credentials(L"alice", L"").isEmpty());
    EXPECT_EQ(Credentials(L"alice", L"pw").password(), L"pw");
}

TEST(Credentials, WipeClearsTheWholeBuffer)
{
    // The text must be too long for the string's internal short buffer, so that there is a heap
    // block to inspect.
    std::wstring secret = L"a rather long password that lives on the heap";
    // Address and capacity are taken before the wipe, because the loop below has to look at the
    // same block after the string has become empty.
    const wchar_t* buffer = secret.data();
    const size_t capacity = secret.capacity();
    qv::users::wipe(secret);
    EXPECT_TRUE(secret.empty());
    // An ASSERT, not an EXPECT: had the string let go of its buffer, the loop would read freed
    // memory.
    ASSERT_EQ(secret.data(), buffer);
    // Runs to the capacity, not the former length, so characters beyond the end of the text are
    // covered as well.
    for (size_t i = 0; i < capacity; ++i)
        ASSERT_EQ(buffer[i], L'\0') << i;

    // Assigning over a long password must leave the new, shorter one complete, together with its
    // account.
    Credentials first(L"alice", L"first password, long enough for the heap");
    first = Credentials(L"bob", L"pw");
    EXPECT_EQ(first.password(), L"pw");
    EXPECT_EQ(first.account().userName(), L"bob");
}

class LocalDomain : public testing::Test {
protected:
    // gtest builds a new fixture for each test, so this member exists before the test body scripts
    // the world and is destroyed after it.
    fakes::Installed installed;
};

TEST_F(LocalDomain, EmptyDotAndComputerNameInAnyCase)
{
    fakes::world().computerName = L"BUILDHOST";
    EXPECT_TRUE(qv::users::isLocalDomain(L""));
    EXPECT_TRUE(qv::users::isLocalDomain(L"."));
    EXPECT_TRUE(qv::users::isLocalDomain(L"buildhost"));
    EXPECT_TRUE(qv::users::isLocalDomain(L"BuildHost"));
    // One character longer than the computer name, which rules out a prefix comparison.
    EXPECT_FALSE(qv::users::isLocalDomain(L"BUILDHOST2"));
    EXPECT_FALSE(qv::users::isLocalDomain(L"CORP"));
}

TEST_F(LocalDomain, FifteenCharacterComputerName)
{
    // Fifteen characters is MAX_COMPUTERNAME_LENGTH. With its terminator the name fills a
    // 16-character buffer exactly, so a buffer one short would make this match fail.
    fakes::world().computerName = L"ABCDEFGHIJKLMNO";
    EXPECT_TRUE(qv::users::isLocalDomain(L"abcdefghijklmno"));
}

TEST_F(LocalDomain, UnreadableComputerNameMatchesNothing)
{
    fakes::world().computerNameFails = true;
    // When the name cannot be read, a named domain counts as foreign. The empty domain and the dot
    // need no computer name and stay local.
    EXPECT_FALSE(qv::users::isLocalDomain(L"TESTHOST"));
    EXPECT_TRUE(qv::users::isLocalDomain(L"."));
}

TEST(LocalDomainReal, OwnComputerNameInLowerCase)
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // Passed in as the buffer size including the terminator; GetComputerNameW replaces it with the
    // length of the name.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(name, &size));
    std::wstring lower(name);
    // Lowering A to Z by hand forces a difference in case from the usual upper-case computer name,
    // so the match depends on a case-insensitive comparison.
    for (wchar_t& c : lower)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    EXPECT_TRUE(qv::users::isLocalDomain(lower));
}

class AccountProperties : public testing::Test {
protected:
    fakes::Installed installed;
};

TEST_F(AccountProperties, LocalAccountReadsEachLevelOnceAndFreesThem)
{
    fakes::World& w = fakes::world();
    // Three flags are set and the checks below also ask for flags that are not, so a getter
    // testing the wrong bit shows up on one side or the other.
    w.info1.usri1_flags = UF_ACCOUNTDISABLE | UF_PASSWORD_EXPIRED | UF_NORMAL_ACCOUNT;
    w.info1.usri1_priv = USER_PRIV_ADMIN;
    // The network API may hand back null strings; the getter has to turn this one into an empty
    // string.
    w.info1.usri1_home_dir = nullptr;
    w.info2.usri2_full_name = const_cast<wchar_t*>(L"Test User");
    w.info2.usri2_country_code = 49;
    w.info2.usri2_code_page = 1252;
    w.info4.usri4_profile = const_cast<wchar_t*>(L"C:\\Users\\tester");
    w.info4.usri4_primary_group_id = 513;
    {
        // The domain equals the computer name apart from case, so the account is local and the
        // server argument is null.
        auto properties = qv::users::getUserAccountProperties(AccountName(L"testhost\\tester"));
        // Level 1 is loaded by the factory itself, before a getter is called. This is what lets a
        // missing user be reported at creation.
        EXPECT_EQ(w.calls, (Calls{"NetUserGetInfo (null) tester 1"}));
        EXPECT_TRUE(properties->isDisabled());
        EXPECT_FALSE(properties->isLockedOut());
        EXPECT_TRUE(properties->isPasswordExpired());
        EXPECT_FALSE(properties->cannotChangePassword());
        EXPECT_FALSE(properties->isNotDelegated());
        EXPECT_TRUE(properties->isNormalAccount());
        EXPECT_FALSE(properties->isInterdomainTrustAccount());
        EXPECT_FALSE(properties->isServerTrustAccount());
        EXPECT_FALSE(properties->isGuest());
        // An administrator is not also reported as a plain user: the three privilege queries
        // exclude each other.
        EXPECT_FALSE(properties->isUser());
        EXPECT_TRUE(properties->isAdmin());
        EXPECT_EQ(properties->name(), L"tester");
        EXPECT_EQ(properties->homeDirectory(), L"");
        EXPECT_EQ(properties->fullName(), L"Test User");
        EXPECT_EQ(properties->workstations(), L"");
        EXPECT_EQ(properties->countryCode(), 49u);
        EXPECT_EQ(properties->codePage(), 1252u);
        EXPECT_EQ(properties->profile(), L"C:\\Users\\tester");
        EXPECT_EQ(properties->primaryGroupId(), 513u);
        EXPECT_EQ(properties->userSid(), nullptr);
        // Levels 2 and 4 were each fetched once, by the first getter that needed them. The many
        // getters in between added no calls because a loaded level is kept.
        EXPECT_EQ(w.calls, (Calls{"NetUserGetInfo (null) tester 1", "NetUserGetInfo (null) tester 2",
                                  "NetUserGetInfo (null) tester 4"}));
    }
    // Checked after the inner block has destroyed the properties object, which owns the three
    // level buffers and must release each of them.
    EXPECT_EQ(w.freed, 3);
    EXPECT_EQ(w.outstanding, 0);
}

// A scripted privilege value and the answers expected from isGuest, isUser and isAdmin; exactly
// one is true in each row.
struct PrivilegeCase {
    DWORD priv;
    bool guest, user, admin;
};

class PrivilegeLevel : public testing::TestWithParam<PrivilegeCase> {
protected:
    fakes::Installed installed;
};

TEST_P(PrivilegeLevel, FromTheTwoLowBits)
{
    fakes::world().info1.usri1_priv = GetParam().priv;
    auto properties = qv::users::getUserAccountProperties(AccountName(L"tester"));
    EXPECT_EQ(properties->isGuest(), GetParam().guest);
    EXPECT_EQ(properties->isUser(), GetParam().user);
    EXPECT_EQ(properties->isAdmin(), GetParam().admin);
}

// USER_PRIV_GUEST, USER_PRIV_USER and USER_PRIV_ADMIN are 0, 1 and 2. Testing the lowest bit alone
// would take an administrator for a guest, and guest has no bit of its own to test.
INSTANTIATE_TEST_SUITE_P(Levels, PrivilegeLevel, testing::Values(
    PrivilegeCase{USER_PRIV_GUEST, true, false, false}, PrivilegeCase{USER_PRIV_USER, false, true, false},
    PrivilegeCase{USER_PRIV_ADMIN, false, false, true}));

TEST_F(AccountProperties, DomainAccountAsksTheDomainController)
{
    fakes::World& w = fakes::world();
    auto properties = qv::users::getUserAccountProperties(AccountName(L"bob@CORP"));
    // CORP is not the local machine, so the controller is resolved first and the name it returns
    // becomes the server for the user query.
    EXPECT_EQ(w.calls, (Calls{"NetGetDCName CORP", "NetUserGetInfo \\\\DC01 bob 1"}));
    EXPECT_EQ(w.outstanding, 1);  // the server name was freed, the level kept
}

TEST_F(AccountProperties, MissingDomainControllerThrows)
{
    fakes::world().dcStatus = 2453;
    try {
        qv::users::getUserAccountProperties(AccountName(L"CORP\\bob"));
        FAIL() << "no exception";
    } catch (const qv::Win32Exception& e) {
        // The status of the failed lookup is handed on unchanged as the exception's code.
        EXPECT_EQ(e.code(), 2453u);
        EXPECT_STREQ(e.reason(), L"NetGetDCName failed at resolving of CORP");
        // The controller is looked up while a level is being loaded, so the failure carries
        // requireLevel as its function even though the factory was called.
        EXPECT_STREQ(e.function(), L"qv::users::`anonymous-namespace'::UserAccountPropertiesImpl::requireLevel");
    }
}

TEST_F(AccountProperties, DomainControllerWithoutNameThrowsZero)
{
    // The lookup succeeds here but delivers an empty server name.
    fakes::world().dcName.clear();
    try {
        qv::users::getUserAccountProperties(AccountName(L"CORP\\bob"));
        FAIL() << "no exception";
    } catch (const qv::Win32Exception& e) {
        // No call reported an error, so the code is 0. A handler must not take a zero code for
        // success.
        EXPECT_EQ(e.code(), 0u);
        EXPECT_STREQ(e.reason(), L"NetGetDCName failed at resolving of CORP");
    }
}

TEST_F(AccountProperties, MissingUserThrowsFromTheFactory)
{
    // userStatus is indexed by information level, so this fails the first query, the one the
    // factory makes.
    fakes::world().userStatus[1] = NERR_UserNotFound;
    try {
        qv::users::getUserAccountProperties(AccountName(L"nobody"));
        FAIL() << "no exception";
    } catch (const qv::Win32Exception& e) {
        EXPECT_EQ(e.code(), static_cast<unsigned long>(NERR_UserNotFound));
        EXPECT_STREQ(e.reason(), L"NetUserGetInfo fail at level 1");
    }
}

TEST_F(AccountProperties, LaterLevelFailsInItsQuery)
{
    // Levels 1 and 2 still work, so the object is created and fullName answers. The failure comes
    // out of profile, the first getter here that needs level 4; code using the getters has to
    // expect exceptions, not just code calling the factory.
    fakes::world().userStatus[4] = ERROR_ACCESS_DENIED;
    auto properties = qv::users::getUserAccountProperties(AccountName(L"tester"));
    EXPECT_EQ(properties->fullName(), L"");
    try {
        properties->profile();
        FAIL() << "no exception";
    } catch (const qv::Win32Exception& e) {
        EXPECT_EQ(e.code(), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
        EXPECT_STREQ(e.reason(), L"NetUserGetInfo fail at level 4");
    }
}

TEST(AccountPropertiesReal, CurrentUserAtLevelOne)
{
    wchar_t user[256] = {};
    DWORD size = 256;
    ASSERT_TRUE(GetUserNameW(user, &size));
    // Runs without the fakes. A bare user name has an empty domain and is therefore looked up on
    // the local machine, so the account running the test must be known there.
    auto properties = qv::users::getUserAccountProperties(AccountName(user));
    EXPECT_EQ(properties->name().empty(), false);
}

// --- account rights --------------------------------------------------------

class AccountRights : public testing::Test {
protected:
    fakes::Installed installed;
    // Builds a holder and then forgets the calls made while opening it, so a test's expected call
    // list starts with its own first action. Failures meant for later operations can be scripted
    // before or after this.
    std::shared_ptr<qv::priveleges::IPrivelegesHolder> holder()
    {
        auto h = qv::priveleges::makePrivilegesHolder(L"CORP\\svc", L"");
        fakes::world().calls.clear();
        return h;
    }
};

TEST_F(AccountRights, HolderOpensThePolicyAndLooksTheAccountUp)
{
    // Taken before the holder is built, because the line checked below is written by its
    // constructor.
    testlog::Since log;
    {
        auto h = qv::priveleges::makePrivilegesHolder(L"CORP\\svc", L"");
        // The account is looked up twice: once to learn the buffer sizes, then again to fill them
        // with the SID.
        EXPECT_EQ(fakes::world().calls,
                  (Calls{"LsaOpenPolicy (local) 2064", "LookupAccountName (local) CORP\\svc sizes",
                         "LookupAccountName (local) CORP\\svc sid"}));
    }
    // The policy handle stays open for the holder's lifetime and is closed when the inner block
    // ends.
    EXPECT_EQ(fakes::world().calls.back(), "LsaClose");
    // Including the line end in the search proves that nothing follows the empty target name.
    EXPECT_NE(log.text().find(" D: qv::priveleges::`anonymous-namespace'::LsaUserPrivilegesHolerImpl::LsaUserPrivilegesHolerImpl: "
                              "qualifiedAccountName: CORP\\svc, targetName: , \r\n"),
              std::string::npos)
        << log.text();
}

TEST_F(AccountRights, TargetSystemIsPassedOn)
{
    qv::priveleges::makePrivilegesHolder(L"svc", L"\\\\FILER");
    // The returned holder is not kept and closes its policy at once, so the opening call is found
    // at the front of the list, not at the back.
    EXPECT_EQ(fakes::world().calls.front(), "LsaOpenPolicy \\\\FILER 2064");
}

TEST_F(AccountRights, PolicyNotOpened)
{
    fakes::world().openStatus = static_cast<NTSTATUS>(0xC0000022);
    try {
        qv::priveleges::makePrivilegesHolder(L"svc", L"");
        FAIL() << "no exception";
    } catch (const qv::Win32Exception& e) {
        // The raw NTSTATUS becomes the code here, with no conversion to a Win32 error. The add and
        // remove failures further down are logged converted, as error 5 for this same status.
        EXPECT_EQ(e.code(), 0xC0000022u);
        EXPECT_STREQ(e.reason(), L"getPolicyHandle failed");
        EXPECT_STREQ(e.function(), L"qv::priveleges::`anonymous-namespace'::LsaUserPrivilegesHolerImpl::LsaUserPrivilegesHolerImpl");
    }
}

TEST_F(AccountRights, AccountNotFound)
{
    fakes::world().lookupError = ERROR_NONE_MAPPED;
    testlog::Since log;
    try {
        qv::priveleges::makePrivilegesHolder(L"ghost", L"");
        FAIL() << "no exception";
    } catch (const qv::Win32Exception& e) {
        EXPECT_EQ(e.code(), static_cast<unsigned long>(ERROR_NONE_MAPPED));
    }
    // The constructor throws after opening the policy, and C++ does not run the destructor of an
    // object whose constructor failed. The handle must therefore be released by something already
    // complete at that point.
    EXPECT_EQ(fakes::world().calls.back(), "LsaClose");
    EXPECT_NE(log.text().find("*E: qv::priveleges::`anonymous-namespace'::LsaUserPrivilegesHolerImpl::LsaUserPrivilegesHolerImpl: "
                              "getUserSid(ghost) failed (Error: 1332)"),
              std::string::npos)
        << log.text();
}

TEST_F(AccountRights, EnumerationKeepsOrderAndMatchesExactly)
{
    fakes::world().rights = {L"SeServiceLogonRight", L"SeBackupPrivilege"};
    auto h = holder();
    EXPECT_EQ(h->enumeratePrivileges(), (std::vector<std::wstring>{L"SeServiceLogonRight", L"SeBackupPrivilege"}));
    // The names arrive in a buffer allocated by LSA, which is freed before the call returns; the
    // vector holds its own copies.
    EXPECT_EQ(fakes::world().calls, (Calls{"LsaEnumerateAccountRights", "LsaFreeMemory"}));
    EXPECT_TRUE(h->hasPrivilege(L"SeBackupPrivilege"));
    // Privilege names are compared whole and with regard to case, so neither another case nor a
    // prefix matches.
    EXPECT_FALSE(h->hasPrivilege(L"sebackupprivilege"));
    EXPECT_FALSE(h->hasPrivilege(L"SeBackup"));
}

TEST_F(AccountRights, AccountWithoutRightsGivesAnEmptyList)
{
    auto h = holder();
    testlog::Since log;
    EXPECT_TRUE(h->enumeratePrivileges().empty());
    // An account with no rights makes the LSA call itself fail. That is logged and answered with
    // an empty list, so a caller cannot tell "no rights" from a failed query by the result.
    EXPECT_NE(log.text().find("LsaEnumerateAccountRights() failed (Error: 2)"), std::string::npos) << log.text();
}

TEST_F(AccountRights, SmallBufferIsNotLogged)
{
    // This status also gives an empty list, but it is the one that must leave no trace in the log.
    fakes::world().enumerateStatus = static_cast<NTSTATUS>(0xC0000023);
    auto h = holder();
    testlog::Since log;
    EXPECT_TRUE(h->enumeratePrivileges().empty());
    EXPECT_EQ(log.text().find("LsaEnumerateAccountRights"), std::string::npos) << log.text();
}

TEST_F(AccountRights, AddAndRemoveReportFailures)
{
    auto h = holder();
    EXPECT_TRUE(h->activatePrivilege(L"SeBatchLogonRight"));
    EXPECT_TRUE(h->deactivatePrivilege(L"SeBatchLogonRight"));
    EXPECT_EQ(fakes::world().calls,
              (Calls{"LsaAddAccountRights SeBatchLogonRight 1", "LsaRemoveAccountRights 0 SeBatchLogonRight 1"}));
    // Set after the successful pair, so the same holder is seen both succeeding and failing.
    // Failures are returned as false and logged, not thrown.
    fakes::world().addStatus = static_cast<NTSTATUS>(0xC0000022);
    fakes::world().removeStatus = static_cast<NTSTATUS>(0xC0000022);
    testlog::Since log;
    EXPECT_FALSE(h->activatePrivilege(L"SeBatchLogonRight"));
    EXPECT_FALSE(h->deactivatePrivilege(L"SeBatchLogonRight"));
    EXPECT_NE(log.text().find("*E: qv::priveleges::`anonymous-namespace'::LsaUserPrivilegesHolerImpl::activatePrivilege: "
                              "LsaAddAccountRights(SeBatchLogonRight) failed (Error: 5)"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("*E: qv::priveleges::`anonymous-namespace'::LsaUserPrivilegesHolerImpl::deactivatePrivilege: "
                              "LsaRemoveAccountRights(SeBatchLogonRight) failed (Error: 5)"),
              std::string::npos);
}

TEST_F(AccountRights, ScopeRemovesWhatItAddedFirstAddedFirst)
{
    auto h = holder();
    {
        auto scope = qv::priveleges::makePrivilegesGrantScope(h);
        EXPECT_TRUE(scope->grantTemporary(L"SeAssignPrimaryTokenPrivilege"));
        EXPECT_TRUE(scope->grantTemporary(L"SeIncreaseQuotaPrivilege"));
        EXPECT_EQ(fakes::world().rights,
                  (std::vector<std::wstring>{L"SeAssignPrimaryTokenPrivilege", L"SeIncreaseQuotaPrivilege"}));
        // Drops the enumerate and add calls, so what remains after the block is the work of the
        // scope's destructor alone.
        fakes::world().calls.clear();
    }
    // Rights are taken away in the order they were granted, not in reverse.
    EXPECT_EQ(fakes::world().calls, (Calls{"LsaRemoveAccountRights 0 SeAssignPrimaryTokenPrivilege 1",
                                           "LsaRemoveAccountRights 0 SeIncreaseQuotaPrivilege 1"}));
    EXPECT_TRUE(fakes::world().rights.empty());
}

TEST_F(AccountRights, ScopeLeavesARightHeldBefore)
{
    fakes::world().rights = {L"SeAssignPrimaryTokenPrivilege"};
    auto h = holder();
    testlog::Since log;
    {
        auto scope = qv::priveleges::makePrivilegesGrantScope(h);
        // A right already held counts as success, but it is neither added nor remembered. If it
        // were remembered, the end of the scope would strip the account of a right it had before.
        EXPECT_TRUE(scope->grantTemporary(L"SeAssignPrimaryTokenPrivilege"));
    }
    EXPECT_EQ(fakes::world().rights, (std::vector<std::wstring>{L"SeAssignPrimaryTokenPrivilege"}));
    // The whole list is searched because the check for an existing right leaves enumerate calls in
    // it.
    for (const std::string& call : fakes::world().calls)
        EXPECT_EQ(call.find("LsaAddAccountRights"), std::string::npos) << call;
    for (const std::string& call : fakes::world().calls)
        EXPECT_EQ(call.find("LsaRemoveAccountRights"), std::string::npos) << call;
    EXPECT_NE(log.text().find(" I: qv::priveleges::`anonymous-namespace'::PrivilegesGrantScopeImpl::grantTemporary: "
                              "Already has a privilege: SeAssignPrimaryTokenPrivilege"),
              std::string::npos)
        << log.text();
}

TEST_F(AccountRights, RightInOtherCaseIsAdded)
{
    // Since names are compared with regard to case, this entry does not count as the right being
    // held and the scope adds its own spelling.
    fakes::world().rights = {L"seassignprimarytokenprivilege"};
    auto h = holder();
    auto scope = qv::priveleges::makePrivilegesGrantScope(h);
    EXPECT_TRUE(scope->grantTemporary(L"SeAssignPrimaryTokenPrivilege"));
    // Checked while the scope is still alive; its destructor would append a removal.
    EXPECT_EQ(fakes::world().calls.back(), "LsaAddAccountRights SeAssignPrimaryTokenPrivilege 1");
}

TEST_F(AccountRights, FailedGrantRecordsNothing)
{
    fakes::world().addStatus = static_cast<NTSTATUS>(0xC0000022);
    auto h = holder();
    {
        auto scope = qv::priveleges::makePrivilegesGrantScope(h);
        EXPECT_FALSE(scope->grantTemporary(L"SeAssignPrimaryTokenPrivilege"));
        // From here on just the destructor could add calls. The failed grant was not recorded, so
        // there must be none.
        fakes::world().calls.clear();
    }
    EXPECT_TRUE(fakes::world().calls.empty());
}

}  // namespace

int main(int argc, char** argv)
{
    // Takes gtest's own flags out of argv and has to run before RUN_ALL_TESTS.
    testing::InitGoogleTest(&argc, argv);
    // gtest takes ownership of the environment and deletes it, so there is no matching delete
    // here.
    testing::AddGlobalTestEnvironment(new testlog::Environment(L"accounts"));
    return RUN_ALL_TESTS();
}
