// Small choices remembered in the local database: the phone country last
// used to sign in, the e-mail addresses that signed in recently (suggested
// while typing) and, per staff member, the last window mode and store.
//
// Each repository works on the process's Store; without one (null) every
// operation does nothing and reads give the defaults.
//
// Thread-safety: the repositories hold no state of their own and may be used
// from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/store/store.h"

namespace viza::auth {

inline constexpr const char* kLoginCountryKey = "auth.login_country";
inline constexpr base::Sentinel kUnsupportedPhoneCountry{"unsupported phone country"};

inline constexpr const char* kModeCheckout = "checkout";
inline constexpr const char* kModeTools = "tools";

class LoginPreferencesRepo {
 public:
  explicit LoginPreferencesRepo(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}
  // The remembered country when it is still supported; empty otherwise.
  std::string Country(const base::Context& ctx) const;
  base::Status SetCountry(const base::Context& ctx, std::string_view code) const;

 private:
  std::shared_ptr<store::Store> db_;
};

class RecentEmailsRepo {
 public:
  // clock: null for the system clock; must outlive the repository.
  explicit RecentEmailsRepo(std::shared_ptr<store::Store> db, const base::Clock* clock = nullptr)
      : db_(std::move(db)), clock_(clock ? clock : &base::DefaultClock()) {}
  base::Status Touch(const base::Context& ctx, std::string_view email) const;
  // At most 10, most recently used first. The prefix is a LIKE pattern.
  base::Result<std::vector<std::string>> Search(const base::Context& ctx,
                                                std::string_view prefix) const;
  base::Result<std::vector<std::string>> All(const base::Context& ctx) const {
    return Search(ctx, "");
  }
  base::Status Delete(const base::Context& ctx, std::string_view email) const;
  // Forgets addresses not used for 90 days.
  base::Status Prune(const base::Context& ctx) const;

 private:
  std::shared_ptr<store::Store> db_;
  const base::Clock* clock_;
};

struct UserPrefs {
  std::string Email;  // the preference key (may be a phone number)
  std::string LastMode = kModeCheckout;
  std::string LastStoreID;
  bool operator==(const UserPrefs&) const = default;
};

class UserPrefsRepo {
 public:
  explicit UserPrefsRepo(std::shared_ptr<store::Store> db, const base::Clock* clock = nullptr)
      : db_(std::move(db)), clock_(clock ? clock : &base::DefaultClock()) {}
  // The defaults when there is no row or it cannot be read.
  UserPrefs Get(const base::Context& ctx, std::string_view key) const;
  base::Status SetLastMode(const base::Context& ctx, std::string_view key,
                           std::string_view mode) const;
  base::Status SetLastStore(const base::Context& ctx, std::string_view key,
                            std::string_view storeID) const;

 private:
  std::shared_ptr<store::Store> db_;
  const base::Clock* clock_;
};

}  // namespace viza::auth
