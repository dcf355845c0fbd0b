/*
 * Fetches the store's opening hours and decides whether a given moment falls inside them. refresh
 * turns the cloud's answer into a schedule, a time zone and a grace period and swaps them in under
 * the lock; allowsAt copies that state and does its arithmetic on the copy. For each local date it
 * looks at, rangesFor picks the open ranges, parsing their clock texts, and coversLocal compares
 * them with the moment as real instants.
 */
#include "internal/modules/incoming_orders/hours.h"

#include <date/date.h>
#include <fmt/format.h>

#include <mutex>

#include "internal/base/task.h"

namespace viza::incoming_orders {

using namespace std::chrono_literals;

namespace {

// Reads exactly n digits at pos.
std::optional<int> digits(std::string_view s, size_t& pos, size_t minN, size_t maxN) {
  // Takes up to maxN digits and fails with fewer than minN. The cap of two used here keeps the
  // value under 100; a third digit is left for the caller, so "123:00" fails because '3' stands
  // where the colon should be.
  size_t start = pos;
  int v = 0;
  while (pos < s.size() && pos - start < maxN && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos] - '0');
    ++pos;
  }
  if (pos - start < minN) return std::nullopt;
  return v;
}

// "9:05" gives 9 * 3600 + 5 * 60 = 32700 s. The hour may have one digit, minutes and seconds need
// two, and "24:00" is refused.
std::optional<std::chrono::nanoseconds> clockForm(std::string_view s, bool withSeconds) {
  size_t pos = 0;
  auto h = digits(s, pos, 1, 2);
  if (!h || *h > 23 || pos >= s.size() || s[pos] != ':') return std::nullopt;
  ++pos;
  auto m = digits(s, pos, 2, 2);
  if (!m || *m > 59) return std::nullopt;
  int sec = 0;
  if (withSeconds) {
    if (pos >= s.size() || s[pos] != ':') return std::nullopt;
    ++pos;
    auto sv = digits(s, pos, 2, 2);
    if (!sv || *sv > 59) return std::nullopt;
    sec = *sv;
  }
  if (pos != s.size()) return std::nullopt;
  return std::chrono::seconds(*h * 3600 + *m * 60 + sec);
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseClock(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Each form refuses the other's text: "09:05" fails here for want of a second colon and is then
  // read by the shorter form.
  if (auto d = clockForm(text, true)) return d;
  return clockForm(text, false);
}

// One unreadable end drops the whole range. A close before the open is accepted, because
// coversLocal reads it as running past midnight.
std::optional<hourRange> parseRange(std::string_view open, std::string_view close) {
  auto o = parseClock(open);
  auto c = parseClock(close);
  if (!o || !c) return std::nullopt;
  return hourRange{*o, *c};
}

std::vector<hourRange> rangesFor(const connect::OperatingHours& hours,
                                 std::chrono::local_days day) {
  std::vector<hourRange> out;
  // Both calendar types count days from the same epoch, so the day number carries over unchanged.
  date::year_month_day ymd{date::local_days(day.time_since_epoch())};
  std::string date =
      fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  bool matched = false;
  for (const connect::OperatingSpecial& s : hours.SpecialHours) {
    if (s.Date != date) continue;
    // Set before the closed check: a special entry that is closed must yield no ranges, not fall
    // back to the weekly hours.
    matched = true;
    if (s.IsClosed) continue;
    if (auto r = parseRange(s.OpenTime, s.CloseTime)) out.push_back(*r);
  }
  if (matched) return out;
  // ISO numbers run from Monday 1 to Sunday 7, the schedule's from Monday 0 to Sunday 6; Friday
  // 2026-03-06 becomes 4. Several entries for one weekday each add a range, which allows a break
  // in the day.
  int index = static_cast<int>(std::chrono::weekday(day).iso_encoding()) - 1;
  for (const connect::OperatingDay& d : hours.DaySchedules) {
    if (d.Day != index || d.IsClosed) continue;
    if (auto r = parseRange(d.OpenTime, d.CloseTime)) out.push_back(*r);
  }
  return out;
}

bool coversLocal(base::Time now, std::chrono::local_days day, std::chrono::nanoseconds open,
                 std::chrono::nanoseconds close, std::chrono::nanoseconds grace,
                 const base::TimeZone& zone) {
  base::LocalTime midnight{
      std::chrono::duration_cast<std::chrono::nanoseconds>(day.time_since_epoch())};
  // Each end is read as a wall clock of its own date rather than as an
  // offset from midnight, which is an hour out on a day the clocks change.
  base::Time start = zone.FromLocal(midnight + open);
  base::Time end = zone.FromLocal(midnight + close);
  // For 18:00 to 02:00 the close lands before the open and moves to the next date. With 15 minutes
  // of grace the range then holds from 17:45 up to, but not including, 02:15. Equal ends give a
  // range of a full day.
  if (end <= start) end = zone.FromLocal(midnight + std::chrono::days(1) + close);
  return now >= start - grace && now < end + grace;
}

HoursGate::HoursGate(connect::APIClient* client, StoreIDFunc storeID, base::Logger logger,
                     const base::Clock* clock)
    : client_(client),
      storeID_(std::move(storeID)),
      logger_(std::move(logger)),
      clock_(clock != nullptr ? clock : &base::DefaultClock()) {}

void HoursGate::Run(const base::Context& ctx) {
  refresh(ctx);
  base::RunTicker(ctx, 1h, nullptr, [this, &ctx] { refresh(ctx); });
}

void HoursGate::refresh(const base::Context& ctx) {
  if (client_ == nullptr || !storeID_) return;
  // One limit of 20 s covers both the store id lookup and the request.
  base::CancelContext limited = base::WithTimeout(ctx, 20s);
  // Calls the cancel function on each way out of refresh, including the early returns.
  struct Cancel {
    base::CancelFunc& fn;
    ~Cancel() {
      if (fn) fn();
    }
  } cancel{limited.cancel};
  auto store = storeID_(limited.ctx);
  if (!store.ok()) return;
  auto hours = client_->GetOperatingHours(limited.ctx, *store);
  // On failure the earlier schedule stays in force, so a lost connection does not change how
  // alerts sound.
  if (!hours.ok()) {
    logger_.Debug("operating hours refresh failed", {{"error", hours.error()}});
    return;
  }
  std::optional<connect::OperatingHours> schedule = std::move(*hours);
  base::TimeZone zone = base::TimeZone::UTC();
  std::chrono::nanoseconds grace{0};
  if (schedule) {
    if (!schedule->Timezone.empty()) {
      auto z = base::TimeZone::Load(schedule->Timezone);
      if (!z.ok()) {
        logger_.Warn("store timezone unusable; hour gating disabled",
                     {{"timezone", schedule->Timezone}, {"error", z.error()}});
        // Without a usable zone the clock times mean nothing, so the schedule is dropped and
        // allowsAt answers true. An empty zone name is different: the hours are then read as UTC.
        schedule.reset();
      } else {
        zone = *z;
      }
    }
    if (schedule) grace = std::chrono::minutes(schedule->GraceMinutes);
  }
  // Taken only after the request is done. The four fields change under one hold, so a reader
  // cannot pair a new schedule with the old zone or grace.
  std::unique_lock lock(mu_);
  schedule_ = std::move(schedule);
  loc_ = zone;
  grace_ = grace;
  synced_ = true;
}

bool HoursGate::AllowsLoudAlert() const { return allowsAt(clock_->Now()); }

bool HoursGate::allowsAt(base::Time t) const {
  std::optional<connect::OperatingHours> schedule;
  std::optional<base::TimeZone> loc;
  std::chrono::nanoseconds grace;
  bool synced = false;
  {
    std::shared_lock lock(mu_);
    schedule = schedule_;
    loc = loc_;
    grace = grace_;
    synced = synced_;
  }
  if (!synced || !schedule || !schedule->IsActive || schedule->Is24Hours ||
      schedule->IsByAppointment || !loc) {
    return true;
  }
  // The date is the store's own, which near midnight can differ from the UTC date.
  auto today = std::chrono::floor<std::chrono::days>(loc->ToLocal(t));
  // Yesterday is included because its range may still be running: at 01:00 on Saturday, Friday's
  // 18:00 to 02:00 applies. Grace can reach over midnight as well, as with a close at 23:50 and 30
  // minutes.
  for (int offset : {-1, 0}) {
    std::chrono::local_days day = today + std::chrono::days(offset);
    for (const hourRange& r : rangesFor(*schedule, day)) {
      if (coversLocal(t, day, r.open, r.close, grace, *loc)) return true;
    }
  }
  return false;
}

}  // namespace viza::incoming_orders
