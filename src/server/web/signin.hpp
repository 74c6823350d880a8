#pragma once
// The console's routes of people's accounts: sign-up and confirmation, sign-in by password, by
// an e-mailed code and by an e-mailed link, password reset, sign-out, and the account page
// with sign-out everywhere, password change and account deletion.
#include <memory>

#include "server/web/mail.hpp"
#include "server/web/web.hpp"

namespace kiv::web {

// Registers the routes. bcrypt runs on a pool of one thread per core at a lower priority, and
// mail on a pool of its own: neither ever holds a thread of the handler pool.
void InstallSignIn(Console& console, std::shared_ptr<Mailer> mailer);

}  // namespace kiv::web
