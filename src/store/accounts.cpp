#include "store/accounts.hpp"

#include <locale.h>
#include <openssl/crypto.h>
#include <wctype.h>

#include <stdexcept>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "store/passwords.hpp"
#include "store/rooms.hpp"
#include "store/util.hpp"

namespace kiv::store {

namespace {

constexpr char kBadEmail[] = "that does not look like an email address";
constexpr char kSuspended[] = "this account is suspended";
constexpr char kWrongPassword[] = "wrong email or password";
constexpr char kCodeExpired[] = "that code has expired; ask for a new one";
constexpr char kWrongCurrent[] = "the current password is wrong";

// ---- Unicode: just enough for lower-casing addresses and comparing passwords without case.

// The code points of the text. A byte that does not begin a well-formed sequence (overlong,
// surrogate, beyond U+10FFFF, cut short) counts as one U+FFFD and clears *valid.
std::u32string decodeUTF8(std::string_view text, bool* valid = nullptr) {
  std::u32string out;
  if (valid) *valid = true;
  size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (byte(i + k) & 0xC0) == 0x80;
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && c >= kLeast[len] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    if (!ok) {
      if (valid) *valid = false;
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

std::string encodeUTF8(std::u32string_view runes) {
  std::string out;
  for (char32_t c : runes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The C library's Unicode case tables, used through a locale object so that the process's
// global locale stays untouched. Without that locale only ASCII letters change case.
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = unicodeLocale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

char32_t upperRune(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  locale_t loc = unicodeLocale();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc)) : c;
}

// Simple case folding: letters that differ only in case (including forms such as the long s
// or the Kelvin sign, whose upper case is a plain letter) fold to the same code point.
std::u32string folded(std::string_view text) {
  std::u32string runes = decodeUTF8(text);
  for (char32_t& c : runes) c = lowerRune(upperRune(c));
  return runes;
}

// ---- Codes.

std::string codeHash(const std::string& email, std::string_view code) {
  return HashSecret(email + ":" + std::string(code));
}

bool sameHash(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void requirePurpose(std::string_view purpose) {
  if (purpose != kLoginCode && purpose != kVerifyCode && purpose != kResetCode)
    throw std::invalid_argument("unknown code purpose " + std::string(purpose));
}

// Issues a code for the normalised address within the caller's transaction, so that the
// limits are counted and the row inserted as one step.
IssuedCode issueCode(Tx& tx, const std::string& email, const std::string& ip, std::string_view purpose) {
  requirePurpose(purpose);
  double now = Now();
  int64_t by_email = *tx.one<int64_t>("SELECT count(*) FROM login_codes WHERE email=? AND created_at>?", email,
                                      now - kCodeWindowSeconds);
  int64_t by_ip =
      *tx.one<int64_t>("SELECT count(*) FROM login_codes WHERE ip=? AND created_at>?", ip, now - kCodeWindowSeconds);
  require(by_email < kCodesPerEmail && by_ip < kCodesPerIP, 429, "rate_limited",
          "too many sign-in emails; try again in an hour");
  IssuedCode issued{randomCode(kDigits, 6), randomToken("", 32)};
  tx.exec(
      "INSERT INTO login_codes(email, code_hash, link_hash, ip, created_at, expires_at, purpose)"
      " VALUES (?,?,?,?,?,?,?)",
      email, codeHash(email, issued.Code), HashSecret(issued.Link), ip, now, now + kCodeSeconds, purpose);
  return issued;
}

// Either the value or the refusal to throw once the transaction that counted a wrong try has
// committed (a throw inside the transaction would roll the count back).
template <class T>
using OrRefusal = std::variant<T, Error>;

template <class T>
T valueOrThrow(OrRefusal<T> result) {
  if (auto* refusal = std::get_if<Error>(&result)) throw *refusal;
  return std::get<T>(std::move(result));
}

// The id of the newest code of the normalised address for the purpose, when the typed code is
// that one and it is still live. Only the newest code counts: an older one is never accepted,
// not even once the newest is used or expired. A wrong code counts a try against the newest.
// The code is not used up here (finishLogin does that).
OrRefusal<int64_t> checkCode(Tx& tx, const std::string& email, const std::string& code, std::string_view purpose) {
  auto rows = tx.query(
      "SELECT id, code_hash, attempts, used_at IS NULL AND expires_at>? FROM login_codes WHERE email=? AND purpose=?"
      " ORDER BY id DESC LIMIT 1",
      Now(), email, purpose);
  if (!rows.next() || rows.i64(3) == 0 || rows.i64(2) >= kCodeTries) return Fail(400, "bad_code", kCodeExpired);
  int64_t id = rows.i64(0);
  bool right = sameHash(codeHash(email, trimSpace(code)), rows.text(1));
  if (right) return id;
  tx.exec("UPDATE login_codes SET attempts=attempts+1 WHERE id=?", id);
  return Fail(400, "bad_code", "wrong code");
}

// Takes away a password chosen at a sign-up that was never confirmed: whoever proves control
// of the mailbox must not inherit a password someone else chose.
void dropUnconfirmedPassword(Tx& tx, const std::string& email) {
  tx.exec("UPDATE users SET password_hash=NULL WHERE email=? AND email_verified_at IS NULL", email);
}

// Uses up the code and signs the address in: its account is created (confirmed, without a
// password) when missing, and confirmed otherwise. A banned account is refused, and since the
// refusal rolls the transaction back, the code stays unused.
User finishLogin(Tx& tx, int64_t code_id, const std::string& email) {
  double now = Now();
  // A code checked in an earlier transaction may have been used meanwhile.
  if (tx.exec("UPDATE login_codes SET used_at=? WHERE id=? AND used_at IS NULL", now, code_id) == 0)
    throw Fail(400, "bad_code", kCodeExpired);
  int64_t id = 0;
  {
    auto rows = tx.query("SELECT id, banned_at FROM users WHERE email=?", email);
    if (rows.next()) {
      if (!rows.null(1)) throw Fail(403, "banned", kSuspended);
      id = rows.i64(0);
    }
  }
  if (id == 0) {
    tx.exec("INSERT INTO users(email, created_at, email_verified_at) VALUES (?,?,?)", email, now, now);
    id = tx.lastId();
  }
  tx.exec("UPDATE users SET last_login_at=?, email_verified_at=COALESCE(email_verified_at, ?) WHERE id=?", now, now,
          id);
  return User{id, email};
}

// Refuses a sign-up for a banned or a confirmed address.
void checkSignUpAllowed(Q& q, const std::string& email) {
  auto rows = q.query("SELECT email_verified_at, banned_at FROM users WHERE email=?", email);
  if (!rows.next()) return;
  if (!rows.null(1)) throw Fail(403, "banned", kSuspended);
  if (!rows.null(0)) throw Fail(409, "exists", "an account with this email exists: sign in, or reset its password");
}

}  // namespace

std::string NormalizeEmail(std::string_view text) {
  bool valid = false;
  std::u32string runes = decodeUTF8(trimSpace(text), &valid);
  require(valid, 400, "bad_email", kBadEmail);
  for (char32_t& c : runes) c = lowerRune(c);
  std::string email = encodeUTF8(runes);
  require(email.size() <= kMaxEmailBytes && matches(patterns().email, email), 400, "bad_email", kBadEmail);
  return email;
}

void checkPassword(std::string_view email, std::string_view password) {
  require(decodeUTF8(password).size() >= kMinPasswordChars, 400, "weak_password", "use at least {} characters",
          kMinPasswordChars);
  require(password.size() <= kMaxPasswordBytes, 400, "weak_password", "use at most {} bytes", kMaxPasswordBytes);
  // bcrypt would read the password only up to the NUL.
  require(password.find('\0') == std::string_view::npos, 400, "weak_password",
          "the password cannot contain a NUL character");
  std::u32string pw = folded(password);
  bool is_email = pw == folded(email) || pw == folded(email.substr(0, email.find('@')));
  require(!is_email, 400, "weak_password", "the password cannot be your email address");
}

void PrepareSignIn(const Store& store) { dummyHash(store.BcryptCost); }

IssuedCode SignUp(Store& store, const std::string& email, const std::string& password, const std::string& ip) {
  std::string address = NormalizeEmail(email);
  checkPassword(address, password);
  // Refuse early, without the cost of a hash; the write checks again.
  store.Read([&](Q& q) { checkSignUpAllowed(q, address); });
  std::string hash = bcryptHash(password, store.BcryptCost);
  return store.Write([&](Tx& tx) {
    checkSignUpAllowed(tx, address);
    tx.exec(
        "INSERT INTO users(email, created_at, password_hash) VALUES (?,?,?)"
        " ON CONFLICT(email) DO UPDATE SET password_hash=excluded.password_hash",
        address, Now(), hash);
    return issueCode(tx, address, ip, kVerifyCode);
  });
}

IssuedCode ResendConfirmation(Store& store, const std::string& email, const std::string& ip) {
  std::string address = NormalizeEmail(email);
  return store.Write([&](Tx& tx) {
    auto pending = tx.one<int64_t>(
        "SELECT count(*) FROM users WHERE email=? AND email_verified_at IS NULL AND banned_at IS NULL"
        " AND deleted_at IS NULL",
        address);
    require(pending.value_or(0) > 0, 404, "not_found", "nothing to confirm for this address; sign in instead");
    return issueCode(tx, address, ip, kVerifyCode);
  });
}

User PasswordLogin(Store& store, const std::string& email, const std::string& password) {
  std::string address;
  try {
    address = NormalizeEmail(email);
  } catch (const Error&) {
    // A malformed address fails like an unknown one, after the same work.
  }
  struct Account {
    User user;
    std::optional<std::string> hash;
  };
  std::optional<Account> account;
  if (!address.empty()) {
    account = store.Read([&](Q& q) -> std::optional<Account> {
      auto rows = q.query("SELECT id, email, password_hash FROM users WHERE email=? AND deleted_at IS NULL", address);
      if (!rows.next()) return std::nullopt;
      return Account{User{rows.i64(0), rows.text(1)}, rows.optText(2)};
    });
  }
  if (!account || !account->hash) {
    bcryptMatches(password, dummyHash(store.BcryptCost));
    if (account)
      throw Fail(401, "no_password", "this account has no password yet: sign in with an emailed code, then set one");
    throw Fail(401, "wrong_password", kWrongPassword);
  }
  if (!bcryptMatches(password, *account->hash)) throw Fail(401, "wrong_password", kWrongPassword);
  return store.Write([&](Tx& tx) {
    auto rows =
        tx.query("SELECT password_hash, banned_at, email_verified_at FROM users WHERE id=? AND deleted_at IS NULL",
                 account->user.ID);
    // The password may have been changed, or the account deleted, during the comparison.
    if (!rows.next() || rows.optText(0) != account->hash) throw Fail(401, "wrong_password", kWrongPassword);
    if (!rows.null(1)) throw Fail(403, "banned", kSuspended);
    if (rows.null(2))
      throw Fail(403, "unconfirmed", "confirm your email address first: we sent you a code when you signed up");
    tx.exec("UPDATE users SET last_login_at=? WHERE id=?", Now(), account->user.ID);
    return account->user;
  });
}

IssuedCode startCode(Store& store, const std::string& email, const std::string& ip, std::string_view purpose) {
  std::string address = NormalizeEmail(email);
  return store.Write([&](Tx& tx) { return issueCode(tx, address, ip, purpose); });
}

User VerifyCodeFor(Store& store, const std::string& email, const std::string& code, std::string_view purpose) {
  // A reset code sets a password; it only works through ResetPassword.
  if (purpose != kLoginCode && purpose != kVerifyCode)
    throw std::invalid_argument("VerifyCodeFor takes login or verify codes, not " + std::string(purpose));
  std::string address = NormalizeEmail(email);
  return valueOrThrow(store.Write([&](Tx& tx) -> OrRefusal<User> {
    OrRefusal<int64_t> checked = checkCode(tx, address, code, purpose);
    if (auto* refusal = std::get_if<Error>(&checked)) return *refusal;
    if (purpose == kLoginCode) dropUnconfirmedPassword(tx, address);
    return finishLogin(tx, std::get<int64_t>(checked), address);
  }));
}

User VerifyLink(Store& store, const std::string& token) {
  std::string hash = HashSecret(token);
  return store.Write([&](Tx& tx) {
    int64_t id = 0;
    std::string email;
    {
      auto rows = tx.query(
          "SELECT id, email FROM login_codes WHERE link_hash=? AND purpose=? AND used_at IS NULL AND expires_at>?",
          hash, kLoginCode, Now());
      if (!rows.next()) throw Fail(400, "bad_link", "this sign-in link has expired or was used; ask for a new one");
      id = rows.i64(0);
      email = rows.text(1);
    }
    dropUnconfirmedPassword(tx, email);
    return finishLogin(tx, id, email);
  });
}

std::string StartReset(Store& store, const std::string& email, const std::string& ip) {
  std::string address = NormalizeEmail(email);
  return store.Write([&](Tx& tx) -> std::string {
    auto live = tx.one<int64_t>(
        "SELECT count(*) FROM users WHERE email=? AND email_verified_at IS NOT NULL AND banned_at IS NULL"
        " AND deleted_at IS NULL",
        address);
    if (live.value_or(0) == 0) return "";
    return issueCode(tx, address, ip, kResetCode).Code;
  });
}

User ResetPassword(Store& store, const std::string& email, const std::string& code, const std::string& password) {
  std::string address = NormalizeEmail(email);
  int64_t code_id = valueOrThrow(store.Write([&](Tx& tx) { return checkCode(tx, address, code, kResetCode); }));
  checkPassword(address, password);
  std::string hash = bcryptHash(password, store.BcryptCost);
  return store.Write([&](Tx& tx) {
    User user = finishLogin(tx, code_id, address);
    tx.exec("UPDATE users SET password_hash=? WHERE id=?", hash, user.ID);
    tx.exec("DELETE FROM web_sessions WHERE user_id=?", user.ID);
    return user;
  });
}

bool HasPassword(Store& store, int64_t user_id) {
  try {
    return store.Read([&](Q& q) { return q.one<std::string>("SELECT password_hash FROM users WHERE id=?", user_id); })
        .has_value();
  } catch (const std::exception&) {
    return false;
  }
}

void ChangePassword(Store& store, int64_t user_id, const std::string& email, const std::string& current,
                    const std::string& password) {
  std::optional<std::string> hash = store.Read([&](Q& q) {
    auto rows = q.query("SELECT password_hash FROM users WHERE id=?", user_id);
    if (!rows.next()) throw DbError("no user with id " + std::to_string(user_id));
    return rows.optText(0);
  });
  if (hash && !bcryptMatches(current, *hash)) throw Fail(401, "wrong_password", kWrongCurrent);
  checkPassword(email, password);
  std::string next = bcryptHash(password, store.BcryptCost);
  store.Write([&](Tx& tx) {
    // Another change in the meantime made the checked password stale.
    int64_t changed =
        tx.exec("UPDATE users SET password_hash=? WHERE id=? AND password_hash IS ?", next, user_id, hash);
    require(changed > 0, 401, "wrong_password", kWrongCurrent);
  });
}

NewWebSession CreateWebSession(Store& store, int64_t user_id) {
  NewWebSession session{randomToken("", 32), randomToken("", 24)};
  store.Write([&](Tx& tx) {
    double now = Now();
    tx.exec("INSERT INTO web_sessions(id_hash, user_id, csrf, created_at, expires_at) VALUES (?,?,?,?,?)",
            HashSecret(session.ID), user_id, session.CSRF, now, now + kWebSessionSeconds);
  });
  return session;
}

std::optional<SessionUser> WebSession(Store& store, const std::string& session_id) {
  try {
    return store.Read([&](Q& q) -> std::optional<SessionUser> {
      auto rows = q.query(
          "SELECT u.id, u.email, s.csrf FROM web_sessions s JOIN users u ON u.id=s.user_id"
          " WHERE s.id_hash=? AND s.expires_at>? AND u.banned_at IS NULL AND u.deleted_at IS NULL",
          HashSecret(session_id), Now());
      if (!rows.next()) return std::nullopt;
      return SessionUser{rows.i64(0), rows.text(1), rows.text(2)};
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void EndWebSession(Store& store, const std::string& session_id) {
  std::string hash = HashSecret(session_id);
  store.Write([&](Tx& tx) { tx.exec("DELETE FROM web_sessions WHERE id_hash=?", hash); });
}

void EndAllWebSessions(Store& store, int64_t user_id) {
  store.Write([&](Tx& tx) { tx.exec("DELETE FROM web_sessions WHERE user_id=?", user_id); });
}

void DeleteAccount(Store& store, int64_t user_id) {
  store.Write([&](Tx& tx) {
    if (!tx.one<int64_t>("SELECT 1 FROM users WHERE id=? AND deleted_at IS NULL", user_id)) return;
    std::vector<int64_t> rooms;
    {
      auto rows = tx.query("SELECT id FROM rooms WHERE owner_id=? AND deleted_at IS NULL", user_id);
      while (rows.next()) rooms.push_back(rows.i64(0));
    }
    for (int64_t room_id : rooms) deleteRoom(tx, room_id, "account deletion");
    double now = Now();
    tx.exec(
        "UPDATE tokens SET revoked_at=? WHERE revoked_at IS NULL AND actor_id IN (SELECT id FROM actors WHERE "
        "user_id=?)",
        now, user_id);
    std::vector<int64_t> agent_rooms;
    {
      auto rows = tx.query(
          "SELECT DISTINCT room_id FROM actors WHERE kind='agent' AND user_id=? AND revoked_at IS NULL", user_id);
      while (rows.next()) agent_rooms.push_back(rows.i64(0));
    }
    for (int64_t room_id : agent_rooms) revokeAgentsOf(tx, room_id, user_id, "account deletion");
    tx.exec("DELETE FROM memberships WHERE user_id=?", user_id);
    tx.exec("DELETE FROM web_sessions WHERE user_id=?", user_id);
    tx.exec("UPDATE users SET email=?, deleted_at=? WHERE id=?", fmt::format("deleted-{}@invalid", user_id), now,
            user_id);
  });
}

}  // namespace kiv::store
