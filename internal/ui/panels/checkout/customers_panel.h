// The Customers screen of checkout mode ("customers"): the chosen store's
// customer profiles read live from the cloud, 20 to a page, searchable by
// name or phone, with a detail view of one profile's contact data, order
// count and money figures.
//
// Each load is a look-up action (the page and search text it is for): its
// answer lands on the frame, so a frame never sees half a page; all state
// below is the frame task's. A load asked for while one runs waits for it
// and only the latest such load is sent, so an old page or search never
// replaces a newer one, and a Refresh pressed while the same page loads is
// that load. The selection is a copy of the record, re-selected by id after
// each load.
//
// Thread-safety: Layout, Refresh and the test accessors run on the frame
// task; Stop (and the destructor) on any thread once the frame no longer
// lays the screen out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"
#include "internal/ui/panels/checkout/lookup_services.h"

namespace viza::ui::checkout {

inline constexpr std::string_view kCustomersID = "customers";
inline constexpr int kCustomersPageSize = 20;
inline constexpr std::string_view kViewList = "list";
inline constexpr std::string_view kViewDetail = "detail";

// One customer profile as the store's customer list gives it (not the
// checkout's customer).
struct Customer {
  std::string ID;  // a JSON number, kept as its text
  std::string DisplayName;
  std::string PrimaryPhoneNumber;
  std::string PrettyNumber;
  std::string Email;
  int64_t TotalOrders = 0;
  std::string TotalOrderAmount;
  std::string TotalDebt;
  std::string StoreCredit;
};
void from_json(const nlohmann::json& j, Customer& c);

// The request path of one page; the search goes as one query component (a
// blank as "+").
std::string customersPath(std::string_view storeID, int page, std::string_view search);
// Pages of 20, rounded up; 0 for no customers.
int64_t customerPages(int64_t totalCount);
bool showCustomersPager(int64_t totalCount);
bool hasNextCustomersPage(int page, int64_t totalCount);
std::string customerPhone(const Customer& c);

struct CustomerLine {
  std::string Label;
  std::string Value;
  friend bool operator==(const CustomerLine&, const CustomerLine&) = default;
};
// The detail lines: phone and email ("—" when empty), the order count and
// spend; debt and credit only when neither empty, "0" nor "0.00".
std::vector<CustomerLine> customerLines(const Customer& c, std::string_view currency);

class CustomersPanel final : public Panel, public Refreshable, public Stoppable {
 public:
  // `frame` must outlive the panel.
  CustomersPanel(LookupServices services, gui::Frame* frame, base::Logger logger);
  ~CustomersPanel() override;
  CustomersPanel(const CustomersPanel&) = delete;
  CustomersPanel& operator=(const CustomersPanel&) = delete;

  std::string ID() const override { return std::string(kCustomersID); }
  std::string Title() const override { return "Customers"; }
  std::string Icon() const override { return ""; }
  // Back to the list at page 1; the next frame loads with the current
  // search text. The selection stays.
  void Refresh() override;
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void Stop() override;

  // For tests.
  components::TextField& SearchField() { return searchField_; }
  const std::vector<Customer>& Customers() const { return customers_; }
  const std::optional<Customer>& Selected() const { return selectedCustomer_; }
  std::string_view View() const { return view_; }
  int Page() const { return page_; }
  int64_t TotalCount() const { return totalCount_; }
  bool Loading() const { return load_.Busy(); }
  const std::string& ErrorMessage() const { return errorMsg_; }

  // One page of the store's customer list.
  struct page {
    int64_t Count = 0;
    std::vector<Customer> Results;
  };

 private:
  void loadCustomers();
  void handleEvents(gui::Context& ctx);
  gui::Dimensions layoutList(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutCustomerRow(gui::Context& ctx, const gui::Theme& th, int i);
  gui::Dimensions layoutDetail(gui::Context& ctx, const gui::Theme& th);

  LookupServices services_;
  gui::Frame* frame_;
  base::Logger logger_;

  // The frame task's state.
  std::vector<Customer> customers_;
  std::vector<gui::Clickable> customerBtns_;
  bool loaded_ = false;
  std::string errorMsg_;
  int page_ = 1;
  int64_t totalCount_ = 0;
  gui::Clickable prevBtn_, nextBtn_;
  components::TextField searchField_;
  std::string lastQuery_;
  std::string view_{kViewList};
  std::optional<Customer> selectedCustomer_;
  gui::Clickable backBtn_, refreshBtn_, detailRefreshBtn_;
  gui::List scrollList_;
  gui::Action<page> load_;
};

// As the window builds it, over the accounts module (null: no store).
std::shared_ptr<CustomersPanel> NewCustomersPanel(std::shared_ptr<auth::Module> accounts,
                                                  gui::Frame* frame, base::Logger logger);

}  // namespace viza::ui::checkout
