// People's accounts: address and password rules, sign-up and confirmation, password and code
// sign-in, links, the hourly limits, resets and changes of passwords, web sessions and
// account deletion; what is stored of each secret, and that every refusal stores nothing.
#include "store/accounts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/access_fixture.hpp"
#include "store/passwords.hpp"
#include "store/util.hpp"

namespace kiv::store {
namespace {

using testing::AccessFixture;
using testing::expectRefusal;

// 21 bytes long, so it passes both the 10-character minimum and the 72-byte maximum wherever a
// test needs a password that is not itself the subject.
const std::string kPassword = "correct horse battery";
// Shared by codes that are expired, used, tried too often, of another purpose or absent. The error
// code is "bad_code" here and for kWrongCode alike, so only the message tells a dead code from
// mistyped digits.
const std::string kExpired = "that code has expired; ask for a new one";
const std::string kWrongCode = "wrong code";
const std::string kBadLink = "this sign-in link has expired or was used; ask for a new one";
// An unknown address and a wrong password get this same text, so the reply does not tell whether
// an account exists.
const std::string kWrongPassword = "wrong email or password";
const std::string kSuspended = "this account is suspended";
const std::string kNotEmail = "the password cannot be your email address";

// Adds direct SQL access to the access fixture, so a test can check the stored rows as well as
// what the functions return, and can age or ban rows instead of waiting.
class Accounts : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    // The lowest cost bcrypt allows keeps a hash near a millisecond; one test keeps the default.
    store_->BcryptCost = 4;
  }

  // A query that yields no value gives -1, which no expectation here asks for, so a missing row
  // fails the check instead of passing as 0.
  int64_t scalar(const std::string& sql) {
    return store_->Read([&](Q& q) { return q.one<int64_t>(sql).value_or(-1); });
  }
  std::string text(const std::string& sql) {
    return store_->Read([&](Q& q) { return q.one<std::string>(sql).value_or("<none>"); });
  }
  // Changes rows behind the store's back, in a write transaction of its own; used for states the
  // API would reach only with time, such as an expired code.
  void sql(const std::string& statement) {
    store_->Write([&](Tx& tx) { tx.exec(statement); });
  }

  // A confirmed account with a password.
  User confirmed(const std::string& email, const std::string& password = kPassword) {
    IssuedCode issued = SignUp(*store_, email, password, "10.0.0.1");
    return VerifyCodeFor(*store_, email, issued.Code, kVerifyCode);
  }

  // A code of another value than the one issued.
  static std::string other(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

  // Give the address in its stored, lower-cased form: an UPDATE that matches no row raises no
  // error, and the test would go on with nobody banned. Setting banned_at back to NULL lifts the
  // ban.
  void ban(const std::string& email) { sql("UPDATE users SET banned_at=1 WHERE email='" + email + "'"); }
};

TEST_F(Accounts, AddressesAreTrimmedLowerCasedAndChecked) {
  // The longest part before "@" that is accepted; one more "a" is refused below even though the
  // whole address stays far under 254 bytes.
  const std::string local64(64, 'a');
  // 64 + 1 + 185 + 4 = 254 bytes.
  const std::string longest = local64 + "@" + std::string(185, 'b') + ".com";
  struct Case {
    std::string input;
    std::string want;  // empty: refused with "bad_email"
  };
  // The second case shows that lower-casing reaches beyond ASCII and that such letters are
  // accepted on both sides of "@". The last has the form DeleteAccount writes into a deleted row;
  // refusing it keeps a typed address from naming such a row.
  for (const auto& c : std::vector<Case>{
           {"  Ann.Lee@Example.COM \t\n", "ann.lee@example.com"},
           {"ÄNN@Exämple.DE", "änn@exämple.de"},
           {"a+tag@sub.example.io", "a+tag@sub.example.io"},
           {local64 + "@example.com", local64 + "@example.com"},
           {longest, longest},
           {"a" + longest, ""},                   // 255 bytes, although the pattern matches
           {"a" + local64 + "@example.com", ""},  // 65 characters before "@"
           {"", ""},
           {"   ", ""},
           {"ann", ""},
           {"ann@example", ""},
           {"ann@example.c", ""},
           {"@example.com", ""},
           {"ann@@example.com", ""},
           {"ann@ex@ample.com", ""},
           {"an n@example.com", ""},
           {"ann@exa mple.com", ""},
           {"ann\xff@example.com", ""},  // not UTF-8
           {"deleted-7@invalid", ""},
       }) {
    SCOPED_TRACE(c.input);
    if (!c.want.empty()) {
      EXPECT_EQ(NormalizeEmail(c.input), c.want);
      continue;
    }
    expectRefusal([&] { NormalizeEmail(c.input); }, 400, "bad_email", "that does not look like an email address");
  }
}

TEST_F(Accounts, PasswordRules) {
  // The part before "@" has 13 characters, so it passes the length rule and its refusal below can
  // come only from the address rule.
  const std::string email = "annabelle.lee@example.com";
  struct Case {
    std::string password;
    std::string refusal;  // empty: accepted
  };
  // The minimum counts characters and the maximum counts bytes, so a short run of two-byte letters
  // fails the first and 25 three-byte signs fail the second. The address rule compares for
  // equality with the whole address or the part before "@": one more "!" or one letter fewer in
  // the domain is accepted. The NUL case passes its length, 14, because a string built from the
  // bare literal would end at the NUL.
  for (const auto& c : std::vector<Case>{
           {"123456789", "use at least 10 characters"},
           {"1234567890", ""},
           {"äääääääää", "use at least 10 characters"},
           {"ääääääääää", ""},  // 10 characters in 20 bytes
           {std::string(72, 'x'), ""},
           {std::string(73, 'x'), "use at most 72 bytes"},
           {"€€€€€€€€€€€€€€€€€€€€€€€€€", "use at most 72 bytes"},  // 25 characters, 75 bytes
           {std::string("abcdefghij\0klm", 14), "the password cannot contain a NUL character"},
           {"annabelle.lee@example.com", kNotEmail},
           {"AnnaBelle.Lee@EXAMPLE.com", kNotEmail},
           {"ANNABELLE.LEE", kNotEmail},
           {"annabelle.lee!", ""},
           {"annabelle.lee@example.co", ""},
       }) {
    SCOPED_TRACE(c.password);
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(checkPassword(email, c.password));
      continue;
    }
    expectRefusal([&] { checkPassword(email, c.password); }, 400, "weak_password", c.refusal);
  }
  // Case is ignored beyond ASCII too.
  expectRefusal([&] { checkPassword("äöüäöüäöüä@example.de", "ÄÖÜÄÖÜÄÖÜÄ"); }, 400, "weak_password", kNotEmail);
}

TEST_F(Accounts, SignUpStoresOnlyHashesAndNeedsConfirmation) {
  // Spaces and capitals go in on purpose: the row and the code hash below must both hold the
  // normalized address.
  IssuedCode issued = SignUp(*store_, "  Ann@Example.com ", kPassword, "10.0.0.1");
  EXPECT_TRUE(std::regex_match(issued.Code, std::regex("[0-9]{6}"))) << issued.Code;
  // 43 characters from an alphabet of 64 hold up to 258 bits, against one million values for the
  // six-digit code.
  EXPECT_TRUE(std::regex_match(issued.Link, std::regex("[A-Za-z0-9_-]{43}"))) << issued.Link;

  EXPECT_EQ(text("SELECT email FROM users"), "ann@example.com");
  EXPECT_EQ(scalar("SELECT email_verified_at IS NULL FROM users"), 1);
  std::string hash = text("SELECT password_hash FROM users");
  // The cost appears as two digits in the hash, so "04" also proves that SignUp used the
  // BcryptCost set in SetUp.
  EXPECT_TRUE(hash.rfind("$2b$04$", 0) == 0) << hash;
  EXPECT_TRUE(bcryptMatches(kPassword, hash));
  EXPECT_EQ(text("SELECT purpose FROM login_codes"), "verify");
  // The address is hashed together with the code, so equal digits sent to two people give
  // different hashes. Whoever checks a code must therefore normalize the typed address first, or
  // the hash will not match.
  EXPECT_EQ(text("SELECT code_hash FROM login_codes"), HashSecret("ann@example.com:" + issued.Code));
  EXPECT_EQ(text("SELECT link_hash FROM login_codes"), HashSecret(issued.Link));
  EXPECT_EQ(text("SELECT ip FROM login_codes"), "10.0.0.1");
  // 900 seconds are 15 minutes; round() absorbs a fraction in the difference. Tests that expire a
  // code move its end back by 901, one second more than this lifetime.
  EXPECT_EQ(scalar("SELECT round(expires_at-created_at) FROM login_codes"), 900);
  // The six-digit code is not searched for: so short a number can turn up by chance inside a hash
  // or a time.
  std::string all = dump();
  for (const std::string& secret : {kPassword, issued.Link})
    EXPECT_EQ(all.find(secret), std::string::npos) << "stored in clear: " << secret;

  // Knowing the right password is not enough before confirmation, and the 403 keeps this apart
  // from a wrong password, which gets 401.
  expectRefusedQuietly([&] { PasswordLogin(*store_, "ann@example.com", kPassword); }, 403, "unconfirmed",
                       "confirm your email address first: we sent you a code when you signed up");
  // The code is pasted with a space and a newline and the address typed in capitals; both must be
  // cleaned before hashing for this to succeed.
  User user = VerifyCodeFor(*store_, "ANN@example.com", " " + issued.Code + "\n", kVerifyCode);
  EXPECT_EQ(user.Email, "ann@example.com");
  EXPECT_EQ(scalar("SELECT used_at IS NOT NULL FROM login_codes"), 1);
  EXPECT_TRUE(HasPassword(*store_, user.ID)) << "confirming keeps the password";
  // Cleared so that the last check can pass only through PasswordLogin, not through a time that
  // confirming may have set.
  sql("UPDATE users SET last_login_at=NULL");
  EXPECT_EQ(PasswordLogin(*store_, "Ann@Example.com", kPassword).ID, user.ID);
  EXPECT_EQ(scalar("SELECT last_login_at IS NOT NULL FROM users"), 1);
}

TEST_F(Accounts, SignUpRefusalsStoreNothing) {
  confirmed("taken@example.com");
  // One account is banned before it confirms and the other after. The ban has to be reported ahead
  // of both other outcomes: replacing an unconfirmed password, and "exists" for a confirmed
  // account.
  SignUp(*store_, "banned@example.com", kPassword, "10.0.0.1");
  ban("banned@example.com");
  confirmed("banned2@example.com");
  ban("banned2@example.com");
  // Five codes fill the hourly limit of this address, from another IP than the one SignUp uses
  // below. Issuing a code makes no account, so the refusal is for the limit and not for "exists".
  for (int i = 0; i < 5; ++i) startCode(*store_, "busy@example.com", "10.0.0.9", kLoginCode);
  struct Case {
    std::string email, password;
    int status;
    std::string code, message;
  };
  for (const auto& c : std::vector<Case>{
           {"not an address", kPassword, 400, "bad_email", "that does not look like an email address"},
           {"new@example.com", "short", 400, "weak_password", "use at least 10 characters"},
           {"newcomer@example.com", "NEWCOMER@example.com", 400, "weak_password", kNotEmail},
           {"Taken@example.com", kPassword, 409, "exists",
            "an account with this email exists: sign in, or reset its password"},
           {"banned@example.com", kPassword, 403, "banned", kSuspended},
           {"banned2@example.com", kPassword, 403, "banned", kSuspended},
           {"busy@example.com", kPassword, 429, "rate_limited", "too many sign-in emails; try again in an hour"},
       }) {
    SCOPED_TRACE(c.email);
    expectRefusedQuietly([&] { SignUp(*store_, c.email, c.password, "10.0.0.1"); }, c.status, c.code, c.message);
  }
}

TEST_F(Accounts, SigningUpAgainReplacesTheUnconfirmedPassword) {
  IssuedCode first = SignUp(*store_, "ann@example.com", "first password", "10.0.0.1");
  int64_t id = scalar("SELECT id FROM users");
  std::string created = text("SELECT created_at FROM users");
  IssuedCode second = SignUp(*store_, "ann@example.com", "second password", "10.0.0.1");
  // The second sign-up updates the row of the first: the count, the id and the creation time all
  // stay as they were, and only the password and the code are new.
  EXPECT_EQ(scalar("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(scalar("SELECT id FROM users"), id);
  EXPECT_EQ(text("SELECT created_at FROM users"), created);
  // Two random codes agree once in a million runs, and then the first would be right. "x" can
  // never match, so the refusal is certain in that case too. This uses one of the five tries of
  // the second code, which stays usable.
  expectRefusal(
      [&] { VerifyCodeFor(*store_, "ann@example.com", first.Code == second.Code ? "x" : first.Code, kVerifyCode); },
      400, "bad_code", kWrongCode);
  VerifyCodeFor(*store_, "ann@example.com", second.Code, kVerifyCode);
  EXPECT_EQ(PasswordLogin(*store_, "ann@example.com", "second password").ID, id);
  expectRefusal([&] { PasswordLogin(*store_, "ann@example.com", "first password"); }, 401, "wrong_password");
}

TEST_F(Accounts, PasswordSignInRefusals) {
  confirmed("ann@example.com");
  confirmed("ban@example.com");
  ban("ban@example.com");
  SignUp(*store_, "pending@example.com", kPassword, "10.0.0.1");
  user("nopass@example.com");  // an account made by e-mail sign-in
  // Deletion overwrites the address in the row, so signing in with the old one must look just like
  // signing in with an unknown one.
  User gone = confirmed("gone@example.com");
  DeleteAccount(*store_, gone.ID);
  struct Case {
    std::string name, email, password;
    int status;
    std::string code, message;
  };
  const std::string nopass = "this account has no password yet: sign in with an emailed code, then set one";
  // A ban or a missing confirmation is reported only to someone who gives the right password; with
  // a wrong one the answer is the same as for an unknown address. An account without a password is
  // the exception, since there is nothing to check. In the NUL case a reader of C strings would
  // see exactly kPassword, so the hash would match if the NUL were not caught first.
  for (const auto& c : std::vector<Case>{
           {"wrong password", "ann@example.com", "incorrect horse", 401, "wrong_password", kWrongPassword},
           {"unknown address", "nobody@example.com", kPassword, 401, "wrong_password", kWrongPassword},
           {"malformed address", "nobody", kPassword, 401, "wrong_password", kWrongPassword},
           {"deleted account", "gone@example.com", kPassword, 401, "wrong_password", kWrongPassword},
           {"banned, wrong password", "ban@example.com", "incorrect horse", 401, "wrong_password", kWrongPassword},
           {"banned, right password", "ban@example.com", kPassword, 403, "banned", kSuspended},
           {"unconfirmed, wrong password", "pending@example.com", "incorrect horse", 401, "wrong_password",
            kWrongPassword},
           {"no password", "nopass@example.com", kPassword, 401, "no_password", nopass},
           // bcrypt reads 72 bytes and stops at a NUL: neither may pass for the stored password.
           {"longer than bcrypt reads", "ann@example.com", kPassword + std::string(60, 'x'), 401, "wrong_password",
            kWrongPassword},
           {"cut by a NUL", "ann@example.com", kPassword + std::string(1, '\0') + "x", 401, "wrong_password",
            kWrongPassword},
       }) {
    SCOPED_TRACE(c.name);
    expectRefusedQuietly([&] { PasswordLogin(*store_, c.email, c.password); }, c.status, c.code, c.message);
  }
}

TEST_F(Accounts, DefaultCostAndTheDummyHash) {
  // Each step of cost doubles the work, so 12 takes 256 times as long as the 4 set in SetUp. Keep
  // sign-ups few while this is in force.
  store_->BcryptCost = kBcryptCost;
  EXPECT_EQ(kBcryptCost, 12);
  SignUp(*store_, "ann@example.com", kPassword, "10.0.0.1");
  std::string hash = text("SELECT password_hash FROM users");
  // After the version and cost come 53 characters: 22 of salt and 31 of hash.
  EXPECT_TRUE(std::regex_match(hash, std::regex(R"(\$2b\$12\$[./A-Za-z0-9]{53})"))) << hash;

  PrepareSignIn(*store_);
  // Fetched before the timed part below: making the hash takes a whole bcrypt run, which alone
  // would satisfy the time check even if the sign-in compared nothing.
  const std::string& dummy = dummyHash(12);
  // Compares addresses, not contents: a hash made anew on each call would have another address.
  EXPECT_EQ(&dummyHash(12), &dummy) << "made once per process";
  EXPECT_EQ(dummy.rfind("$2b$12$", 0), 0u);
  // Failing for an unknown or malformed address still compares against a cost-12 hash (each
  // comparison takes about a quarter of a second; without it the refusal takes microseconds).
  for (const std::string email : {"nobody@example.com", "nobody"}) {
    SCOPED_TRACE(email);
    auto start = std::chrono::steady_clock::now();
    expectRefusal([&] { PasswordLogin(*store_, email, kPassword); }, 401, "wrong_password");
    // 50 ms lies well below one cost-12 comparison, so a fast machine still passes, and far above
    // a refusal that skips the comparison.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  }
}

TEST_F(Accounts, HourlyLimitsPerAddressAndPerIP) {
  // Five codes of mixed purposes for one address.
  confirmed("ann@example.com");  // one "verify" code
  // Each request comes from another IP, so only the limit per address can apply. The count is 1
  // "verify" + 2 sign-in + 1 reset + 1 sign-in = 5. The first was already used and still counts,
  // and the spelling with capitals counts for the same address.
  startCode(*store_, "ann@example.com", "10.0.0.2", kLoginCode);
  startCode(*store_, "ann@example.com", "10.0.0.3", kLoginCode);
  EXPECT_NE(StartReset(*store_, "ann@example.com", "10.0.0.4"), "");
  startCode(*store_, "Ann@Example.com", "10.0.0.5", kLoginCode);
  const std::string limited = "too many sign-in emails; try again in an hour";
  // The limit is shared by the three purposes; with a count for each, the sixth request would
  // still be let through.
  for (std::string_view purpose : {kLoginCode, kVerifyCode, kResetCode}) {
    SCOPED_TRACE(purpose);
    expectRefusedQuietly([&] { startCode(*store_, "ann@example.com", "10.0.0.6", purpose); }, 429, "rate_limited",
                         limited);
  }
  expectRefusedQuietly([&] { StartReset(*store_, "ann@example.com", "10.0.0.6"); }, 429, "rate_limited", limited);
  // A code older than an hour no longer counts.
  sql("UPDATE login_codes SET created_at=created_at-3601 WHERE id=(SELECT min(id) FROM login_codes)");
  // One of the five is now 3601 seconds older, which leaves four inside the hour and room for
  // exactly one more.
  startCode(*store_, "ann@example.com", "10.0.0.6", kLoginCode);

  // Twenty codes from one IP address, each for another address.
  for (int i = 0; i < 20; ++i) startCode(*store_, "p" + std::to_string(i) + "@example.com", "10.9.9.9", kLoginCode);
  // This address has no codes of its own, so only the count for the IP can refuse it.
  expectRefusedQuietly([&] { startCode(*store_, "fresh@example.com", "10.9.9.9", kLoginCode); }, 429, "rate_limited",
                       limited);
  expectRefusedQuietly([&] { SignUp(*store_, "fresh@example.com", kPassword, "10.9.9.9"); }, 429, "rate_limited");
  // The same address works from a neighbouring IP, which shows that the refusals above were for
  // the IP and left nothing behind that counts against the address.
  startCode(*store_, "fresh@example.com", "10.9.9.8", kLoginCode);
}

TEST_F(Accounts, FiveWrongTriesEndACode) {
  IssuedCode issued = startCode(*store_, "ann@example.com", "10.0.0.1", kLoginCode);
  for (int i = 1; i <= 5; ++i) {
    // Not the quiet form: this refusal does write, since it must record the try.
    expectRefusal([&] { VerifyCodeFor(*store_, "ann@example.com", other(issued.Code), kLoginCode); }, 400, "bad_code",
                  kWrongCode);
    EXPECT_EQ(scalar("SELECT attempts FROM login_codes"), i);
  }
  // After five tries the right code is refused just like a wrong one, with the text of a dead
  // code, and the attempts no longer rise.
  for (const std::string& typed : {issued.Code, other(issued.Code)})
    expectRefusedQuietly([&] { VerifyCodeFor(*store_, "ann@example.com", typed, kLoginCode); }, 400, "bad_code",
                         kExpired);
  // Neither issuing a code nor failing with it makes an account; that waits for the first success.
  EXPECT_EQ(scalar("SELECT count(*) FROM users"), 0);
  // The link token is worth far more guesses than the code, so tries do not end it.
  EXPECT_EQ(VerifyLink(*store_, issued.Link).Email, "ann@example.com");
}

TEST_F(Accounts, OnlyTheNewestCodeCounts) {
  IssuedCode older = startCode(*store_, "ann@example.com", "10.0.0.1", kLoginCode);
  IssuedCode newer = startCode(*store_, "ann@example.com", "10.0.0.1", kLoginCode);
  // With equal codes, once in a million runs, the older one would be accepted, so the check is
  // skipped then.
  if (older.Code != newer.Code) {
    expectRefusal([&] { VerifyCodeFor(*store_, "ann@example.com", older.Code, kLoginCode); }, 400, "bad_code",
                  kWrongCode);
    // The inner ORDER BY puts the older code first, so "0,1" reads as no try on the older and one
    // on the newer.
    EXPECT_EQ(text("SELECT group_concat(attempts) FROM (SELECT attempts FROM login_codes ORDER BY id)"), "0,1")
        << "the try counts against the newer code";
  }
  // Once the newest is used, or has expired, none of the older ones comes back.
  VerifyCodeFor(*store_, "ann@example.com", newer.Code, kLoginCode);
  // The used code is still the newest, and it decides: the older one is unexpired and untried but
  // gets no second life.
  expectRefusedQuietly([&] { VerifyCodeFor(*store_, "ann@example.com", older.Code, kLoginCode); }, 400, "bad_code",
                       kExpired);
  older = startCode(*store_, "bob@example.com", "10.0.0.1", kLoginCode);
  startCode(*store_, "bob@example.com", "10.0.0.1", kLoginCode);
  // Only the newer code expires; the older has most of its 15 minutes left. The check must take
  // the newest code first and then ask whether it is alive. Looking for the newest living code
  // would bring the older one back.
  sql("UPDATE login_codes SET expires_at=1 WHERE id=(SELECT max(id) FROM login_codes)");
  expectRefusedQuietly([&] { VerifyCodeFor(*store_, "bob@example.com", older.Code, kLoginCode); }, 400, "bad_code",
                       kExpired);
}

TEST_F(Accounts, CodeRefusalsStoreNothing) {
  IssuedCode ann = startCode(*store_, "ann@example.com", "10.0.0.1", kLoginCode);
  IssuedCode bob = startCode(*store_, "bob@example.com", "10.0.0.1", kLoginCode);
  // 901 seconds off a lifetime of 900 puts the end one second before the code was issued.
  sql("UPDATE login_codes SET expires_at=expires_at-901 WHERE email='bob@example.com'");
  IssuedCode verify = SignUp(*store_, "carl@example.com", kPassword, "10.0.0.1");
  // The account is confirmed first because StartReset issues nothing for an address without a
  // confirmed account.
  std::string reset = StartReset(*store_, confirmed("dora@example.com").Email, "10.0.0.1");
  struct Case {
    std::string name, email, code;
    std::string_view purpose;
  };
  // The codes are looked up by address and purpose together. A right code under another purpose
  // finds no living row, so the answer is "expired" and not "wrong code", and no try is counted
  // against the code it really belongs to.
  for (const auto& c : std::vector<Case>{
           {"expired code", "bob@example.com", bob.Code, kLoginCode},
           {"no code for the address", "eve@example.com", ann.Code, kLoginCode},
           {"a sign-in code cannot confirm", "ann@example.com", ann.Code, kVerifyCode},
           {"a confirmation code cannot sign in", "carl@example.com", verify.Code, kLoginCode},
           {"a reset code cannot sign in", "dora@example.com", reset, kLoginCode},
           {"a reset code cannot confirm", "dora@example.com", reset, kVerifyCode},
       }) {
    SCOPED_TRACE(c.name);
    expectRefusedQuietly([&] { VerifyCodeFor(*store_, c.email, c.code, c.purpose); }, 400, "bad_code", kExpired);
  }
  // The new password meets the rules, so the refusal can come only from the code: ResetPassword
  // takes no sign-in code, and below no confirmation code either.
  expectRefusedQuietly([&] { ResetPassword(*store_, "ann@example.com", ann.Code, "a new password"); }, 400, "bad_code",
                       kExpired);
  expectRefusedQuietly([&] { ResetPassword(*store_, "carl@example.com", verify.Code, "a new password"); }, 400,
                       "bad_code", kExpired);
  expectRefusedQuietly([&] { VerifyCodeFor(*store_, "not an address", ann.Code, kLoginCode); }, 400, "bad_email");
  // Only a sign-in code works through VerifyCodeFor and ResetPassword's own check.
  EXPECT_THROW(VerifyCodeFor(*store_, "dora@example.com", reset, kResetCode), std::invalid_argument);
}

TEST_F(Accounts, LinksSignInOnceAndOnlyForSignInCodes) {
  IssuedCode login = startCode(*store_, "ann@example.com", "10.0.0.1", kLoginCode);
  IssuedCode verify = SignUp(*store_, "bob@example.com", kPassword, "10.0.0.1");
  // Issued with startCode because StartReset returns only the digits, and the link is needed here.
  IssuedCode reset = startCode(*store_, "carl@example.com", "10.0.0.1", kResetCode);
  IssuedCode old = startCode(*store_, "dora@example.com", "10.0.0.1", kLoginCode);
  sql("UPDATE login_codes SET expires_at=expires_at-901 WHERE email='dora@example.com'");
  // The five failures share one message, so a caller cannot tell a spent or misused link from a
  // token that never existed.
  for (const auto& [name, token] : std::vector<std::pair<std::string, std::string>>{
           {"confirmation link", verify.Link},
           {"reset link", reset.Link},
           {"expired link", old.Link},
           {"unknown token", "no-such-token"},
           {"empty token", ""},
       }) {
    SCOPED_TRACE(name);
    expectRefusedQuietly([&] { VerifyLink(*store_, token); }, 400, "bad_link", kBadLink);
  }
  User user = VerifyLink(*store_, login.Link);
  EXPECT_EQ(user.Email, "ann@example.com");
  // There was no account for this address before: following the link creates it, already
  // confirmed.
  EXPECT_EQ(scalar("SELECT email_verified_at IS NOT NULL FROM users WHERE email='ann@example.com'"), 1);
  expectRefusedQuietly([&] { VerifyLink(*store_, login.Link); }, 400, "bad_link", kBadLink);
  // Code and link belong to one row, so using the link spends the code too.
  expectRefusedQuietly([&] { VerifyCodeFor(*store_, "ann@example.com", login.Code, kLoginCode); }, 400, "bad_code",
                       kExpired);
}

TEST_F(Accounts, SignInByCodeCreatesAConfirmedAccountWithoutPassword) {
  IssuedCode issued = startCode(*store_, "New@Example.com", "10.0.0.1", kLoginCode);
  User user = VerifyCodeFor(*store_, "new@example.com", issued.Code, kLoginCode);
  EXPECT_EQ(user.Email, "new@example.com");
  EXPECT_EQ(scalar("SELECT email_verified_at IS NOT NULL AND last_login_at IS NOT NULL FROM users"), 1);
  EXPECT_FALSE(HasPassword(*store_, user.ID));
  // The right answer here is "no_password" and not "wrong_password", so the person learns to sign
  // in by code and set one.
  expectRefusedQuietly([&] { PasswordLogin(*store_, "new@example.com", kPassword); }, 401, "no_password");
  // The same address signs in again into the same account.
  issued = startCode(*store_, "new@example.com", "10.0.0.1", kLoginCode);
  EXPECT_EQ(VerifyCodeFor(*store_, "new@example.com", issued.Code, kLoginCode).ID, user.ID);
  EXPECT_EQ(scalar("SELECT count(*) FROM users"), 1);
  // An id without a user counts as having no password; it is not an error.
  EXPECT_FALSE(HasPassword(*store_, 9999));
}

TEST_F(Accounts, MailboxOwnerNeverInheritsAStrangersPassword) {
  for (bool by_link : {false, true}) {
    SCOPED_TRACE(by_link ? "by link" : "by code");
    // Each round needs an address of its own: after the first, that account is confirmed and can
    // no longer stand for a stranger's unconfirmed sign-up.
    std::string victim = by_link ? "vic2@example.com" : "vic@example.com";
    SignUp(*store_, victim, "the stranger's choice", "10.6.6.6");
    IssuedCode issued = startCode(*store_, victim, "10.0.0.1", kLoginCode);
    User user = by_link ? VerifyLink(*store_, issued.Link) : VerifyCodeFor(*store_, victim, issued.Code, kLoginCode);
    // A sign-in code proves who reads the mailbox, not who chose the password, so the unconfirmed
    // password is dropped. A "verify" code from the sign-up itself keeps it. Without this the
    // stranger could go on signing in to the owner's account.
    EXPECT_FALSE(HasPassword(*store_, user.ID));
    EXPECT_EQ(scalar("SELECT email_verified_at IS NOT NULL FROM users WHERE id=" + std::to_string(user.ID)), 1);
    expectRefusal([&] { PasswordLogin(*store_, victim, "the stranger's choice"); }, 401, "no_password");
  }
}

TEST_F(Accounts, BannedPeopleCannotUseCodesOrLinks) {
  User ann = confirmed("ann@example.com");
  // Issued before the ban, so the refusals below come from using the code and not from asking for
  // it.
  IssuedCode issued = startCode(*store_, "ann@example.com", "10.0.0.1", kLoginCode);
  ban("ann@example.com");
  // The ban must be checked before the code is marked used, or the refusal would change the row
  // and the link would fail after the ban is lifted.
  expectRefusedQuietly([&] { VerifyCodeFor(*store_, "ann@example.com", issued.Code, kLoginCode); }, 403, "banned",
                       kSuspended);
  expectRefusedQuietly([&] { VerifyLink(*store_, issued.Link); }, 403, "banned", kSuspended);
  // Neither used the code up.
  sql("UPDATE users SET banned_at=NULL");
  EXPECT_EQ(VerifyLink(*store_, issued.Link).ID, ann.ID);
}

TEST_F(Accounts, StartResetIssuesOnlyForLiveConfirmedAccounts) {
  SignUp(*store_, "pending@example.com", kPassword, "10.0.0.1");
  confirmed("ban@example.com");
  ban("ban@example.com");
  User gone = confirmed("gone@example.com");
  DeleteAccount(*store_, gone.ID);
  // For these addresses StartReset returns an empty string and stores nothing instead of refusing,
  // so the caller can answer the same whether or not there is an account to reset.
  for (const std::string email : {"nobody@example.com", "pending@example.com", "ban@example.com", "gone@example.com"}) {
    SCOPED_TRACE(email);
    std::string before = dump();
    EXPECT_EQ(StartReset(*store_, email, "10.0.0.1"), "");
    EXPECT_EQ(dump(), before);
  }
  expectRefusedQuietly([&] { StartReset(*store_, "nobody", "10.0.0.1"); }, 400, "bad_email");
  confirmed("ann@example.com");
  std::string code = StartReset(*store_, "Ann@example.com", "10.0.0.1");
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
  EXPECT_EQ(text("SELECT purpose FROM login_codes ORDER BY id DESC LIMIT 1"), "reset");
  // Sign-ups above left codes of their own, so the newest row by id is the one just issued. It is
  // hashed with the normalized address, like the other codes.
  EXPECT_EQ(text("SELECT code_hash FROM login_codes ORDER BY id DESC LIMIT 1"), HashSecret("ann@example.com:" + code));
}

TEST_F(Accounts, ResetPasswordSetsItSignsInAndEndsSessions) {
  User ann = confirmed("ann@example.com", "the old password");
  NewWebSession session = CreateWebSession(*store_, ann.ID);
  std::string code = StartReset(*store_, "ann@example.com", "10.0.0.1");
  // One counted try out of five, so the right code still works further down.
  expectRefusal([&] { ResetPassword(*store_, "ann@example.com", other(code), "the new password"); }, 400, "bad_code",
                kWrongCode);
  // A weak password leaves the code usable (and counts no try).
  expectRefusedQuietly([&] { ResetPassword(*store_, "ann@example.com", code, "short"); }, 400, "weak_password",
                       "use at least 10 characters");
  // 15 characters, long enough for the length rule, so this reaches the comparison with the
  // address, which ignores case.
  expectRefusedQuietly([&] { ResetPassword(*store_, "ann@example.com", code, "ANN@example.com"); }, 400,
                       "weak_password", kNotEmail);
  EXPECT_EQ(ResetPassword(*store_, "ann@example.com", code, "the new password").ID, ann.ID);
  EXPECT_EQ(PasswordLogin(*store_, "ann@example.com", "the new password").ID, ann.ID);
  expectRefusal([&] { PasswordLogin(*store_, "ann@example.com", "the old password"); }, 401, "wrong_password");
  // The session was opened under the old password. A reset ends it, so that someone who got in
  // with that password does not stay signed in.
  EXPECT_FALSE(WebSession(*store_, session.ID).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM web_sessions"), 0);
  // "a third password" meets the rules, so what fails is the code: the successful reset used it
  // up.
  expectRefusedQuietly([&] { ResetPassword(*store_, "ann@example.com", code, "a third password"); }, 400, "bad_code",
                       kExpired);
}

TEST_F(Accounts, ChangePassword) {
  User ann = confirmed("ann@example.com", "the old password");
  NewWebSession session = CreateWebSession(*store_, ann.ID);
  // Needs the current password although the user id is known; an open session alone is not enough
  // to change it.
  expectRefusedQuietly([&] { ChangePassword(*store_, ann.ID, ann.Email, "not the old one", "the new password"); }, 401,
                       "wrong_password", "the current password is wrong");
  expectRefusedQuietly([&] { ChangePassword(*store_, ann.ID, ann.Email, "the old password", "short"); }, 400,
                       "weak_password", "use at least 10 characters");
  expectRefusedQuietly([&] { ChangePassword(*store_, ann.ID, ann.Email, "the old password", "ann@EXAMPLE.com"); }, 400,
                       "weak_password", kNotEmail);
  ChangePassword(*store_, ann.ID, ann.Email, "the old password", "the new password");
  EXPECT_EQ(PasswordLogin(*store_, "ann@example.com", "the new password").ID, ann.ID);
  // Unlike a reset, a change proves knowledge of the current password, and the sessions survive
  // it.
  EXPECT_TRUE(WebSession(*store_, session.ID).has_value()) << "other sessions stay open";

  // An account made by e-mail sign-in sets its first password without a current one.
  IssuedCode issued = startCode(*store_, "bob@example.com", "10.0.0.1", kLoginCode);
  User bob = VerifyCodeFor(*store_, "bob@example.com", issued.Code, kLoginCode);
  // An empty current password is accepted here because Bob has none stored; the new one must still
  // meet the rules.
  ChangePassword(*store_, bob.ID, bob.Email, "", "bob's first password");
  EXPECT_TRUE(HasPassword(*store_, bob.ID));
  EXPECT_EQ(PasswordLogin(*store_, "bob@example.com", "bob's first password").ID, bob.ID);
  // An id without a user is a caller's mistake, so it raises DbError and not one of the refusals
  // meant for people.
  EXPECT_THROW(ChangePassword(*store_, 9999, "x@example.com", "", "some password"), DbError);
}

TEST_F(Accounts, WebSessions) {
  User ann = confirmed("ann@example.com");
  User bob = confirmed("bob@example.com");
  NewWebSession s1 = CreateWebSession(*store_, ann.ID);
  NewWebSession s2 = CreateWebSession(*store_, ann.ID);
  NewWebSession sb = CreateWebSession(*store_, bob.ID);
  EXPECT_TRUE(std::regex_match(s1.ID, std::regex("[A-Za-z0-9_-]{43}"))) << s1.ID;
  EXPECT_TRUE(std::regex_match(s1.CSRF, std::regex("[A-Za-z0-9_-]{32}"))) << s1.CSRF;
  EXPECT_NE(s1.ID, s2.ID);
  // The row is found by the hash of the id, so what is read from the database cannot be presented
  // as a session id.
  EXPECT_EQ(scalar("SELECT count(*) FROM web_sessions WHERE id_hash='" + HashSecret(s1.ID) + "'"), 1);
  EXPECT_EQ(dump().find(s1.ID), std::string::npos) << "the session id is stored only hashed";
  // 30 days x 86400 seconds = 2592000.
  EXPECT_EQ(scalar("SELECT round(expires_at-created_at) FROM web_sessions LIMIT 1"), 2592000);

  auto found = WebSession(*store_, s1.ID);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->UserID, ann.ID);
  EXPECT_EQ(found->Email, "ann@example.com");
  EXPECT_EQ(found->CSRF, s1.CSRF);
  EXPECT_FALSE(WebSession(*store_, "").has_value());
  // One more character gives quite another hash, so there is no match on a prefix.
  EXPECT_FALSE(WebSession(*store_, s1.ID + "x").has_value());

  EndWebSession(*store_, s1.ID);
  EXPECT_FALSE(WebSession(*store_, s1.ID).has_value());
  EXPECT_TRUE(WebSession(*store_, s2.ID).has_value());
  // Ending a session that does not exist does nothing and raises no error, so signing out twice is
  // harmless.
  EndWebSession(*store_, "unknown");
  EndAllWebSessions(*store_, ann.ID);
  EXPECT_FALSE(WebSession(*store_, s2.ID).has_value());
  EXPECT_TRUE(WebSession(*store_, sb.ID).has_value()) << "another person's sessions stay";
}

TEST_F(Accounts, SessionsOfBannedDeletedOrExpiredAreNotFound) {
  struct Case {
    std::string name;
    std::string change;  // SQL run on the session's rows; {u} is the user id
  };
  // The expired case takes off 2592001 seconds, one more than the 30 days of a session. The last
  // case leaves a session that points to no user.
  for (const auto& c : std::vector<Case>{
           {"banned", "UPDATE users SET banned_at=1 WHERE id={u}"},
           {"deleted", "UPDATE users SET deleted_at=1 WHERE id={u}"},
           {"expired", "UPDATE web_sessions SET expires_at=expires_at-2592001 WHERE user_id={u}"},
           {"user row missing", "DELETE FROM users WHERE id={u}"},
       }) {
    SCOPED_TRACE(c.name);
    // The first four letters differ in each case ("bann", "dele", "expi", "user"), so each round
    // has a fresh account.
    User u = confirmed(c.name.substr(0, 4) + "@example.com");
    NewWebSession s = CreateWebSession(*store_, u.ID);
    // Shows that the session worked before the change, so that its loss below is due to the change
    // alone.
    ASSERT_TRUE(WebSession(*store_, s.ID).has_value());
    sql(std::regex_replace(c.change, std::regex("\\{u\\}"), std::to_string(u.ID)));
    EXPECT_FALSE(WebSession(*store_, s.ID).has_value());
    // WebSession decides at reading time from the user and the expiry; it does not rely on the row
    // being removed, and it does not remove it.
    EXPECT_EQ(scalar("SELECT count(*) FROM web_sessions WHERE user_id=" + std::to_string(u.ID)), 1)
        << "the row itself stays";
  }
}

TEST_F(Accounts, DeleteAccount) {
  // Ann owns a room with Bob's agent in it, is a member of Bob's room with her own agent, and
  // has a web session; Bob's things must stay.
  Caller ann_room = ownRoom("ann@example.com", "Ann's room");
  int64_t ann = ann_room.UserID;
  Caller bob_room = ownRoom("bob@example.com", "Bob's room");
  Caller ann_in_bob = join(bob_room, "ann@example.com");
  Joined ann_agent = connect(ann_in_bob, "ann-bot");
  Joined bob_agent = connect(bob_room, "bob-bot");
  Caller bob_in_ann = join(ann_room, "bob@example.com");
  Joined bob_agent_in_ann = connect(bob_in_ann, "bob-bot");
  NewWebSession ann_session = CreateWebSession(*store_, ann);
  NewWebSession bob_session = CreateWebSession(*store_, bob_room.UserID);
  // Counted after the rooms, members and agents are set up, so the difference below is the work of
  // DeleteAccount alone.
  int64_t events = count("events");

  DeleteAccount(*store_, ann);
  // The address is overwritten but the row stays, so old records still point to a user. The id in
  // the new address keeps it different for each deleted account.
  EXPECT_EQ(text("SELECT email FROM users WHERE id=" + std::to_string(ann)),
            "deleted-" + std::to_string(ann) + "@invalid");
  EXPECT_EQ(scalar("SELECT deleted_at IS NOT NULL FROM users WHERE id=" + std::to_string(ann)), 1);
  EXPECT_EQ(scalar("SELECT deleted_at IS NOT NULL FROM rooms WHERE id=" + std::to_string(ann_room.RoomID)), 1);
  EXPECT_EQ(text("SELECT actor || ' ' || action FROM audit WHERE room_id=" + std::to_string(ann_room.RoomID) +
                 " ORDER BY id DESC LIMIT 1"),
            "account deletion room.deleted");
  EXPECT_EQ(scalar("SELECT deleted_at IS NULL FROM rooms WHERE id=" + std::to_string(bob_room.RoomID)), 1);
  // Covers both rooms: she leaves Bob's room, which lives on, and her own, which is deleted.
  EXPECT_EQ(scalar("SELECT count(*) FROM memberships WHERE user_id=" + std::to_string(ann)), 0);
  EXPECT_EQ(scalar("SELECT revoked_at IS NOT NULL FROM actors WHERE name='ann-bot'"), 1);
  EXPECT_EQ(scalar("SELECT revoked_at IS NULL FROM actors WHERE kind='human' AND user_id=" + std::to_string(ann)), 1)
      << "her name stays on her old messages";
  EXPECT_EQ(scalar("SELECT revoked_at IS NOT NULL FROM tokens WHERE hash='" + HashSecret(ann_agent.Token) + "'"), 1);
  // Bob's agent in Ann's room loses its token with the room; his agent in his own room keeps it.
  EXPECT_EQ(scalar("SELECT revoked_at IS NOT NULL FROM tokens WHERE hash='" + HashSecret(bob_agent_in_ann.Token) + "'"),
            1);
  EXPECT_EQ(scalar("SELECT revoked_at IS NULL FROM tokens WHERE hash='" + HashSecret(bob_agent.Token) + "'"), 1);
  // Checks the token by using it, not just its row: neither his token nor his room was touched.
  EXPECT_EQ(Authenticate(*store_, bob_agent.Token, bob_room.Room).Name, "bob-bot");
  EXPECT_FALSE(WebSession(*store_, ann_session.ID).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM web_sessions WHERE user_id=" + std::to_string(ann)), 0);
  EXPECT_TRUE(WebSession(*store_, bob_session.ID).has_value());
  // One event for each room: Ann's is deleted, and in Bob's her agent is revoked. Bob's agent in
  // Ann's room gets none of its own; its token ends with the room.
  EXPECT_EQ(count("events"), events + 2);
  // Picks the last two events by number: with a highest seq of 9 it reads those above 7, that is 8
  // and 9. This relies on the numbers having no gaps.
  EXPECT_EQ(text("SELECT group_concat(actor || ' ' || kind || ' ' || subject, ', ') FROM events WHERE seq>" +
                 std::to_string(scalar("SELECT max(seq) FROM events") - 2)),
            "account deletion room.deleted " + ann_room.Room + ", account deletion agent.revoked ann-bot")
      << "the open readers of both rooms learn it from the log";

  // Deleting again changes nothing; the old address is free for a new account.
  std::string after = dump();
  // The dump must stay equal, so a second run may not refresh deleted_at or write another event or
  // audit row; an unknown id is passed over in the same way.
  DeleteAccount(*store_, ann);
  DeleteAccount(*store_, 9999);
  EXPECT_EQ(dump(), after);
  // Signing up again makes a new user with a new id. The old row stays deleted, and nothing of it
  // comes back.
  User again = confirmed("ann@example.com");
  EXPECT_NE(again.ID, ann);
  EXPECT_EQ(text("SELECT email FROM users WHERE id=" + std::to_string(ann)),
            "deleted-" + std::to_string(ann) + "@invalid");
}

TEST_F(Accounts, ConcurrentRequestsCountOnce) {
  // Wrong tries from many requests at once: exactly five count, the rest find the code dead.
  IssuedCode issued = startCode(*store_, "ann@example.com", "10.0.0.1", kLoginCode);
  // Atomic because the threads raise them at the same time; a plain int could lose counts and
  // would be a data race.
  std::atomic<int> wrong{0}, expired{0}, signed_in{0};
  // Runs the attempt on n threads at once and sorts the outcomes into the three counters. It joins
  // them before returning, since they hold references to the caller's variables. An Error other
  // than kWrongCode counts as expired, so read that counter together with the others.
  auto race = [&](int n, auto&& attempt) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&] {
        // An exception that leaves a thread's function ends the whole process, so refusals are
        // caught inside the thread.
        try {
          attempt();
          ++signed_in;
        } catch (const Error& e) {
          (e.message() == kWrongCode ? wrong : expired)++;
        }
      });
    for (auto& t : threads) t.join();
  };
  // Reading the number of tries and raising it must be one step in the database. If two requests
  // could both read 4, more than five guesses would count; here it has to be 5 wrong and 8 - 5 = 3
  // dead.
  race(8, [&] { VerifyCodeFor(*store_, "ann@example.com", other(issued.Code), kLoginCode); });
  EXPECT_EQ(wrong, 5);
  EXPECT_EQ(expired, 3);
  EXPECT_EQ(scalar("SELECT attempts FROM login_codes"), 5);

  // One right code presented many times at once signs in once.
  issued = startCode(*store_, "bob@example.com", "10.0.0.1", kLoginCode);
  // The counters are shared with the first race and must start again from zero.
  wrong = expired = signed_in = 0;
  // Finding the code unused and marking it used must also be one step: one request wins, and the
  // other five find it spent.
  race(6, [&] { VerifyCodeFor(*store_, "bob@example.com", issued.Code, kLoginCode); });
  EXPECT_EQ(signed_in, 1);
  EXPECT_EQ(expired, 5);
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE email='bob@example.com'"), 1);

  // Codes requested at once for one address stop at the limit.
  std::atomic<int> issued_codes{0}, limited{0};
  std::vector<std::thread> threads;
  // Each thread uses its own IP, so only the limit of five per address can stop them. The index is
  // captured by value because the loop changes it while the threads run.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      try {
        startCode(*store_, "carl@example.com", "10.0.1." + std::to_string(i), kLoginCode);
        ++issued_codes;
      } catch (const Error& e) {
        // Another kind of Error raises neither counter, so the two would no longer add up to 8 and
        // a check below would fail.
        if (e.code() == "rate_limited") ++limited;
      }
    });
  for (auto& t : threads) t.join();
  // Counting the recent codes and storing the new one must happen together; otherwise several
  // requests could each see four and all go through.
  EXPECT_EQ(issued_codes, 5);
  EXPECT_EQ(limited, 3);
}

}  // namespace
}  // namespace kiv::store
