// The station board: for each recent sale, one StationRow per kitchen station
// saying how far that station's ticket has got. It merges the rows handed in
// by the checkout engine with this till's receipt job events, the cloud's job
// updates and failover item changes, and announces every change of a sale on
// "print.station_board.changed" (payload: the sale key). Nothing is kept on
// disk; only the last 20 sales are followed.
//
// Thread-safety: every operation may be called from any thread. One mutex
// guards the sales and the remembered cloud updates; events are published
// after it is released. The bus handlers hold the board's state weakly, so a
// board may be destroyed while the bus still runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/modules/print/cloud/failover.h"

namespace viza::print {

// Published with the sale's key whenever a sale's rows change.
inline constexpr events::Topic<std::string> kTopicStationBoardChanged{
    "print.station_board.changed"};

// One station's ticket within one sale.
struct StationRow {
  std::string StationID;  // the key of the row within its sale
  std::string StationName;
  bool Remote = false;  // relayed to another till; false when this till prints it
  std::string HostName;
  std::string State;
  std::string Detail;
  std::string LocalKey;  // the ticket's idempotency key
  std::string CloudJobID;
  // Rank of the last failover news applied to the row; 0 when none.
  int failoverRank = 0;

  // The state as shown to staff.
  std::string Label() const;
  // Whether the row needs attention: failed, retrying, or waiting for staff
  // to print a failed-over ticket here.
  bool Bad() const;
};

class StationBoard {
 public:
  // bus may be null: then nothing is subscribed or published. The clock must
  // outlive the board.
  explicit StationBoard(events::Bus* bus, const base::Clock& clock = base::DefaultClock());
  ~StationBoard();
  StationBoard(const StationBoard&) = delete;
  StationBoard& operator=(const StationBoard&) = delete;

  // Subscribes to the receipt job, cloud job update and failover topics.
  void Start();
  // Calls every unsubscribe function and forgets them.
  void Stop();

  // Starts following a sale's rows, or merges them into a sale already
  // followed. An empty key does nothing.
  void Track(const std::string& saleKey, const std::vector<StationRow>& rows);
  // Merges rows into a followed sale, or tracks the sale when not followed.
  void Merge(const std::string& saleKey, const std::vector<StationRow>& rows);
  // Copies of the sale's rows in their order; empty for a sale not followed.
  std::vector<StationRow> Rows(const std::string& saleKey) const;
  // Shows a failover item's state on the rows of its ticket.
  void ApplyFailover(const FailoverItem& item);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::mutex unsubsMu_;  // guards unsubs_
  std::vector<events::Unsubscribe> unsubs_;
};

}  // namespace viza::print
