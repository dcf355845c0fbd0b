// What the meal-plan collection screen says: plan times in the plan's own
// zone, item and extra lines, counters, masked phones, blocker and refusal
// texts, and the action names staff see.
//
// Thread-safety: every function is pure; planTime and its relatives share a
// cache of loaded zones behind a lock.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/modules/incoming_orders/mealplans.h"

namespace viza::ui::incoming_screen {

// Each part trimmed, empty ones left out, the rest joined by sep.
std::string joinNonEmpty(std::string_view sep, std::initializer_list<std::string_view> parts);
// Trimmed, the first letter upper-cased, a full stop added unless present.
std::string sentenceCase(std::string_view s);
// The same person's name: blank runs count as one blank, case is folded
// by Unicode rules, so "STRASSE" and "straße" are the same name.
bool sameName(std::string_view a, std::string_view b);

// "Tue 7 May, 12:30 WAT" in zone when it is a known zone name, else in the
// timestamp's own offset; unreadable text is returned unchanged.
std::string planTime(std::string_view ts, std::string_view zone);
// The same reading as "12:30".
std::string planClock(std::string_view ts, std::string_view zone);
// "Tue 7 May, 12:00–13:00 WAT" within one day, else both planTimes joined
// by " – ".
std::string planWindow(std::string_view start, std::string_view end, std::string_view zone);
// "2026-05-07" reads "7 May"; unreadable text unchanged.
std::string useBy(std::string_view date);
// "1 meal left", else "<n> meals left".
std::string mealsLeft(int64_t n);
// "•••" and the last four digits; "•••" for up to four; empty without any.
std::string maskPhone(std::string_view phone);

std::string summaryLine(const ::viza::incoming_orders::PlanResolution& r,
                        const ::viza::incoming_orders::PlanOccurrence* occ);
std::string subscriberLabel(const ::viza::incoming_orders::PlanSubscriber& s);
std::string occurrenceChoice(const ::viza::incoming_orders::PlanOccurrence& o);
std::string planItemLabel(const ::viza::incoming_orders::PlanItem& item);
std::string extraLabel(const ::viza::incoming_orders::PlanExtra& extra);
// A blocker as sent: a code string, or an object with a message, detail or
// code; anything else asks for a manager.
std::string planBlocker(const base::JSONValue& blocker);
std::string exceptionText(std::string_view code);
// The refusal's title: its code's, its status's, the server's words, else
// fallback.
std::string failureTitle(const ::viza::incoming_orders::ScheduledErrorClass& c,
                         std::string_view fallback);
// The server's words when they add to the title; empty for a refusal that
// has nothing to add; fallback when the server never answered.
std::string failureDetail(const ::viza::incoming_orders::ScheduledErrorClass& c,
                          std::string_view fallback);

// The next action the shown meal allows: "handover", "release", "check-in"
// or empty.
std::string nextOccurrenceAction(const ::viza::incoming_orders::PlanOccurrence* occ);
// "Send to kitchen", "Check in", "Hand over", or the action in sentence case.
std::string actionTitle(std::string_view action);
// "#A17" for "A17" or "#A17"; "from Incoming Orders" for none.
std::string orderReference(std::string_view reference);
// Selections bought whole: none with a menu version, every id "fixed:...".
bool fixedBasket(const ::viza::incoming_orders::PlanResolution& r);

}  // namespace viza::ui::incoming_screen
