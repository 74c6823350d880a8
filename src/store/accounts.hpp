#pragma once
// People's accounts: addresses and passwords, e-mailed sign-in codes and links, confirmation,
// password reset and change, web sessions and account deletion. Nothing here sends mail or
// knows HTTP: the operations that issue a code give it (and its link token) in clear, once,
// for the caller to mail; the database holds only HashSecret values of codes, link tokens and
// session ids, and only bcrypt hashes of passwords.
//
// An address is stored and compared only in its normalised form (NormalizeEmail). bcrypt runs
// outside every transaction; every read that decides a write runs in the same Write.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.hpp"

namespace kiv::store {

// Lifetime of a code and its link.
inline constexpr double kCodeSeconds = 900;
// Window of the hourly limits on issued codes, and the limits themselves: a request is refused
// when this many codes (of any purpose) already exist for the address, or for the IP address.
inline constexpr double kCodeWindowSeconds = 3600;
inline constexpr int64_t kCodesPerEmail = 5;
inline constexpr int64_t kCodesPerIP = 20;
// Wrong tries after which a code counts as expired.
inline constexpr int64_t kCodeTries = 5;
// Lifetime of a web session; use does not extend it.
inline constexpr double kWebSessionSeconds = 2592000;
inline constexpr size_t kMinPasswordChars = 10;
inline constexpr size_t kMaxEmailBytes = 254;

// What a code is for. A code is accepted only for the purpose it was issued for.
inline constexpr std::string_view kLoginCode = "login";    // sign-in by e-mail; its link works too
inline constexpr std::string_view kVerifyCode = "verify";  // confirms a sign-up
inline constexpr std::string_view kResetCode = "reset";    // sets a new password

// A person's account, as the sign-in operations give it.
struct User {
  int64_t ID = 0;
  std::string Email;
};

// A freshly issued code (six digits) and its link token (43 characters), both in clear.
struct IssuedCode {
  std::string Code;
  std::string Link;
};

// A new web session: the id (the cookie's value, 43 characters) and its CSRF token (32).
struct NewWebSession {
  std::string ID;
  std::string CSRF;
};

// The person a live web session belongs to.
struct SessionUser {
  int64_t UserID = 0;
  std::string Email;
  std::string CSRF;
};

// The address trimmed and lower-cased. 400 "bad_email" unless it is valid UTF-8 of at most
// 254 bytes that looks like an address (1 to 64 characters, "@", a dotted domain).
std::string NormalizeEmail(std::string_view text);

// 400 "weak_password" for a password of fewer than 10 characters, of more than 72 bytes, with
// a NUL byte, or equal (ignoring case) to the normalised address or to its part before "@".
void checkPassword(std::string_view email, std::string_view password);

// Computes the dummy hash of the store's cost now, so that the first failed sign-in takes no
// longer than the others. Called once when the server starts.
void PrepareSignIn(const Store& store);

// Creates an unconfirmed account with a password (or replaces the password of an earlier
// unconfirmed sign-up) and issues a "verify" code. 400 "bad_email", 400 "weak_password",
// 403 "banned", 409 "exists" for a confirmed address, 429 "rate_limited". A refusal stores
// nothing.
IssuedCode SignUp(Store& store, const std::string& email, const std::string& password, const std::string& ip);

// A new "verify" code for an unconfirmed account that is not banned. 404 "not_found",
// 429 "rate_limited".
IssuedCode ResendConfirmation(Store& store, const std::string& email, const std::string& ip);

// Signs in with a password; sets the last sign-in time. An unknown or malformed address and a
// wrong password give the same 401 "wrong_password" and take the same time. The password is
// checked first: then 403 "banned", 403 "unconfirmed"; an account without a password gives
// 401 "no_password".
User PasswordLogin(Store& store, const std::string& email, const std::string& password);

// Issues a code of this purpose ("login", "verify" or "reset") with its link token, valid 900
// seconds. 400 "bad_email"; 429 "rate_limited" when the address already has 5 codes of the
// last hour, or the IP address 20.
IssuedCode startCode(Store& store, const std::string& email, const std::string& ip, std::string_view purpose);

// Signs in with the newest live code of the address for this purpose ("login" or "verify").
// A "login" code first takes away a password chosen at an unconfirmed sign-up. The account is
// created (confirmed, without a password) when the address has none, and confirmed otherwise;
// the code is used up. 400 "bad_code" ("wrong code" counts a try; after 5 wrong tries, or once
// a newer code exists, the old one no longer works), 403 "banned" (the code stays unused).
User VerifyCodeFor(Store& store, const std::string& email, const std::string& code, std::string_view purpose);

// Signs in with the link token of a live "login" code, like VerifyCodeFor. 400 "bad_link";
// tries are not counted.
User VerifyLink(Store& store, const std::string& token);

// A "reset" code for a confirmed, live account that is not banned; "" (and no error) for any
// other address, so that the caller cannot tell them apart. 429 "rate_limited".
std::string StartReset(Store& store, const std::string& email, const std::string& ip);

// Sets a new password with a "reset" code, signs in (as VerifyCodeFor) and ends every web
// session of the account. 400 "bad_code", 400 "weak_password" (the code stays usable),
// 403 "banned".
User ResetPassword(Store& store, const std::string& email, const std::string& code, const std::string& password);

// Whether the account has a password; any failure reads as false.
bool HasPassword(Store& store, int64_t user_id);

// Replaces the password; an account without one is not asked for the current password.
// 401 "wrong_password", 400 "weak_password"; an unknown user id is a DbError. Web sessions
// stay open.
void ChangePassword(Store& store, int64_t user_id, const std::string& email, const std::string& current,
                    const std::string& password);

// Opens a web session of 30 days for the person.
NewWebSession CreateWebSession(Store& store, int64_t user_id);
// The person of a live session; nothing when the id is unknown, the session expired, or the
// person is banned or deleted (any failure reads as nothing).
std::optional<SessionUser> WebSession(Store& store, const std::string& session_id);
// Ends one session; an unknown id is no error.
void EndWebSession(Store& store, const std::string& session_id);
// Ends every session of the person.
void EndAllWebSessions(Store& store, int64_t user_id);

// Deletes the account in one transaction: the person's live rooms are deleted, their agents
// and every token of their actors revoked, their memberships and web sessions removed. The
// row stays (ids in rooms' history remain valid) with the address "deleted-<id>@invalid",
// which no sign-in accepts, so the old address is free for a new account. Deleting a deleted
// or unknown account changes nothing.
void DeleteAccount(Store& store, int64_t user_id);

}  // namespace kiv::store
