/*
 * Sets up a demo shop on a FakeCloud and keeps it moving. Builder functions make the JSON
 * fixtures, and the DemoStore constructor feeds them to the fakes, issues a pairing code and,
 * last, starts a task. That task (State::run) sleeps on a condition variable, brings in online
 * orders, lets a customer join scan checkouts and replaces used pairing codes. Server callbacks
 * reach State through weak pointers and share its mutex with the task, so mu must not be held
 * while calling the cloud or a fake. The cloud is held by reference and has to outlive the store.
 */
#include "internal/testing/fakecloud/cmd/demo.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/testing/fakecloud/accounts.h"
#include "internal/testing/fakecloud/catalog.h"
#include "internal/testing/fakecloud/channel_pushes.h"
#include "internal/testing/fakecloud/device.h"
#include "internal/testing/fakecloud/duties.h"
#include "internal/testing/fakecloud/incoming.h"
#include "internal/testing/fakecloud/mealplans.h"
#include "internal/testing/fakecloud/orders.h"
#include "internal/testing/fakecloud/payments.h"
#include "internal/testing/fakecloud/pospay.h"
#include "internal/testing/fakecloud/receipt_sync.h"
#include "internal/testing/fakecloud/relay.h"
#include "internal/testing/fakecloud/shipping.h"
#include "internal/testing/fakecloud/terminal.h"
#include "internal/testing/fakecloud/voids.h"

namespace viza::testing::fakecloud::demo {

using json = nlohmann::ordered_json;

namespace {

// The store id as text, which the fakes use as their key, while records such as StoreRecord carry
// the number; both come from kStoreID, so they cannot drift apart.
const std::string kStore = std::to_string(kStoreID);
constexpr char kStoreName[] = "Brisko Demo Café";
constexpr char kCurrency[] = "NGN";
constexpr char kTimezone[] = "Africa/Lagos";

const json& Organisation() {
  static const json org = {{"id", 1}, {"name", "Brisko Demo Co"}};
  return org;
}

json StoreRecord() {
  return {{"id", kStoreID},
          {"name", kStoreName},
          {"currency", kCurrency},
          {"organization", Organisation()}};
}

json User(int id, std::string first, std::string last, std::string email, std::string phone,
          std::string role) {
  // json::array is spelled out because nlohmann reads a bare brace list as an object whenever each
  // entry is a pair that starts with a string.
  return {{"id", id},
          {"stores", json::array({StoreRecord()})},
          {"store_roles", json::array({{{"role", role}, {"store_id", kStore}}})},
          {"first_name", first},
          {"last_name", last},
          {"email", email},
          {"phone_number", phone}};
}

// The demo roster around the time the cloud starts: the owner is manager on
// duty now (with three tasks in progress) and on shift tomorrow, the
// cashier supervises the shift, the bar has a gap; yesterday's duty of the
// owner is past.
json DemoDuty(std::string id, std::string kind, std::string user, std::string name,
              std::chrono::hours from, std::chrono::hours to, std::string status, int revision) {
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  json d = {{"id", id},
            {"kind", kind},
            {"starts_at", base::FormatRFC3339(now + from)},
            {"ends_at", base::FormatRFC3339(now + to)},
            {"source", "manual"},
            {"reason", "Published weekly roster"},
            {"status", status},
            {"capabilities", json::array()},
            {"revision", revision}};
  // A gap has nobody on it: with an empty user the three person keys are left out rather than sent
  // empty, as duty-bar shows.
  if (!user.empty()) {
    d["user_id"] = user;
    d["team_member_id"] = "tm-" + user;
    d["name"] = name;
  }
  return d;
}

// The times are fixed when the store is built and do not move with the clock afterwards: built at
// 12:00, duty-mod runs from 10:00 to 18:00 and duty-tomorrow from 08:00 to 16:00 the next day. The
// user ids "1" and "2" are the ids of the two User records.
json DemoDuties() {
  using std::chrono::hours;
  json manager =
      DemoDuty("duty-mod", "manager_on_duty", "1", "Ola Owner", hours(-2), hours(6), "active", 3);
  manager["capabilities"] = json::array({"stock_count.initiate"});
  json shift = DemoDuty("duty-shift", "shift_supervisor", "2", "Kemi Cashier", hours(-1), hours(7),
                        "scheduled", 1);
  shift["source"] = "automatic";
  shift["reason"] = "Cover from the rota";
  json bar = DemoDuty("duty-bar", "department_supervisor", "", "", hours(-2), hours(6), "gap", 1);
  bar["department_id"] = "dep-bar";
  bar["department_name"] = "Bar";
  json tomorrow = DemoDuty("duty-tomorrow", "shift_supervisor", "1", "Ola Owner", hours(20),
                           hours(28), "scheduled", 1);
  return json::array({manager, shift, bar, tomorrow});
}

json DemoPastDuties() {
  using std::chrono::hours;
  return json::array({DemoDuty("duty-yesterday", "manager_on_duty", "1", "Ola Owner", hours(-26),
                               hours(-18), "ended", 2)});
}

// Every task points at duty-mod, so that id has to stay the same here and in DemoDuties.
json DemoDutyTasks() {
  auto task = [](std::string id, std::string title, std::string status) {
    return json{
        {"id", id}, {"title", title}, {"status", status}, {"duty_assignment_id", "duty-mod"}};
  };
  return json::array({task("task-1", "Count the bar fridge", "in_progress"),
                      task("task-2", "Sign off the drinks delivery", "in_progress"),
                      task("task-3", "Close the cash office", "in_progress"),
                      task("task-4", "Open the front door", "done")});
}

json Codes(std::initializer_list<const char*> codes) {
  json out = json::array();
  for (const char* c : codes) out.push_back({{"code", c}});
  return out;
}

json CashierPermissions() {
  return {
      {"permissions",
       {{"core", Codes({"dedoz_user", "metadata", "view", "list"})},
        {"order", Codes({"list", "create", "view", "metadata"})},
        {"inventory", Codes({"list", "view", "metadata"})},
        {"customer", Codes({"list", "create", "view", "metadata"})},
        {"cash_management", Codes({"list", "create", "view", "metadata", "view_own_shifts"})}}}};
}

// Starts from the cashier's set. The core and cash_management groups are replaced whole, not
// merged, so they repeat the cashier's codes, and a code added there has to be added here too;
// order, inventory and customer are inherited as they are.
json OwnerPermissions() {
  json p = CashierPermissions();
  p["permissions"]["core"] = Codes({"dedoz_user", "vuzur_user", "metadata", "view", "list"});
  p["permissions"]["cash_management"] =
      Codes({"list", "create", "view", "metadata", "view_own_shifts", "perform_spot_check"});
  p["permissions"]["change_requests"] =
      Codes({"approve", "approve_standard_change", "list", "view"});
  p["permissions"]["finance"] = Codes({"list", "view"});
  return p;
}

// A row's place in kProducts matters as much as its fields: the zero-based index n sets the
// barcode, the label record's id (n + 1) and the stock from StockOf, and Batches refers to ids 12
// and 16 by number. New rows therefore belong at the end.
struct Product {
  const char* id;
  const char* name;
  const char* price;
  int category;
  const char* station;  // "" for none
};

// Categories: 1 Coffee, 2 Tea, 3 Bakery, 4 Kitchen, 5 Soft drinks, 6 Beer and wine, 7 Grocery.
constexpr Product kProducts[] = {
    {"p-espresso", "Espresso", "1200.00", 1, "st-bar"},
    {"p-americano", "Americano", "1500.00", 1, "st-bar"},
    {"p-latte", "Caffè Latte", "2200.00", 1, "st-bar"},
    {"p-cappuccino", "Cappuccino", "2200.00", 1, "st-bar"},
    {"p-flat-white", "Flat White", "2400.00", 1, "st-bar"},
    {"p-mocha", "Mocha", "2600.00", 1, "st-bar"},
    {"p-iced-coffee", "Iced Coffee", "2500.00", 1, "st-bar"},
    {"p-black-tea", "Black Tea", "900.00", 2, "st-bar"},
    {"p-green-tea", "Green Tea", "1000.00", 2, "st-bar"},
    {"p-chai", "Chai Latte", "2000.00", 2, "st-bar"},
    {"p-zobo", "Zobo", "800.00", 2, "st-bar"},
    {"p-croissant", "Butter Croissant", "1300.00", 3, ""},
    {"p-pain-choc", "Pain au Chocolat", "1500.00", 3, ""},
    {"p-muffin", "Blueberry Muffin", "1400.00", 3, ""},
    {"p-meat-pie", "Meat Pie", "1100.00", 3, ""},
    {"p-banana-bread", "Banana Bread", "1200.00", 3, ""},
    {"p-jollof", "Jollof Rice & Chicken", "4500.00", 4, "st-kitchen"},
    {"p-fried-rice", "Fried Rice & Beef", "4500.00", 4, "st-kitchen"},
    {"p-suya", "Beef Suya", "3500.00", 4, "st-kitchen"},
    {"p-club", "Club Sandwich", "3800.00", 4, "st-kitchen"},
    {"p-burger", "Demo Burger", "5000.00", 4, "st-kitchen"},
    {"p-fries", "Fries", "1500.00", 4, "st-kitchen"},
    {"p-plantain", "Fried Plantain", "1200.00", 4, "st-kitchen"},
    {"p-water", "Still Water 50cl", "400.00", 5, ""},
    {"p-cola", "Cola 35cl", "600.00", 5, ""},
    {"p-orange", "Orange Juice", "1500.00", 5, ""},
    {"p-malt", "Malt Drink", "700.00", 5, ""},
    {"p-lager", "Lager 60cl", "1200.00", 6, ""},
    {"p-stout", "Stout 60cl", "1300.00", 6, ""},
    {"p-red-wine", "House Red Wine (glass)", "3000.00", 6, ""},
    {"p-beans", "Coffee Beans 250g", "6500.00", 7, ""},
    {"p-beans-loose", "Loose Coffee Beans (per kg)", "24000.00", 7, ""},
    {"p-plantain-kg", "Ripe Plantain (per kg)", "1800.00", 7, ""},
    {"p-mug", "Brisko Mug", "4000.00", 7, ""},
    {"p-open", "Open Price Item", "0.00", 7, ""},
};

// Sold by weight: the scale's reading, or any quantity typed.
bool ByWeight(std::string_view id) { return id == "p-beans-loose" || id == "p-plantain-kg"; }

bool IsAgeRestricted(std::string_view id) {
  return id == "p-lager" || id == "p-stout" || id == "p-red-wine";
}

// The stock the cloud holds for the nth product, the same in the catalogue
// and the inventory: a few low and sold-out lines, so each stock filter finds
// something; made to order, the kitchen's and the bar's have none.
std::string StockOf(const Product& p, int n) {
  // Has to come first: the "0" goes with on_demand true in ProductJSON, and stockStatusOf in the
  // catalogue lets that flag win, so bar and kitchen items show as in stock.
  if (std::string_view(p.station).size() > 0) return "0";
  if (ByWeight(p.id)) return "12.5";
  // n counts from 0: Butter Croissant (11) gets "100", Pain au Chocolat (12) is sold out and
  // Banana Bread (15) is down to "3", which is under the limit of 5 for low stock.
  if (n % 5 == 0) return "3";
  if (n % 5 == 2) return "0";
  return "100";
}

// The checkout record of the nth product. The barcode is 615000 plus n + 1 in six digits, twelve
// in all, and EAN13 adds the thirteenth; LabelProduct uses the same formula, so both catalogues
// carry the same code for a product.
json ProductJSON(const Product& p, int n) {
  json j = {{"id", p.id},
            {"name", p.name},
            {"price", p.price},
            {"currency", kCurrency},
            {"barcode", EAN13(fmt::format("615000{:06d}", n + 1))},
            {"category_id", std::to_string(p.category)},
            {"product_type", "PRODUCT"},
            {"available_stock", StockOf(p, n)},
            {"allow_fractions", ByWeight(p.id)},
            {"on_demand", std::string_view(p.station).size() > 0}};
  if (std::string_view(p.station).size() > 0) j["station_id"] = p.station;
  if (std::string_view(p.id) == "p-open") {
    j["variable_price"] = true;
    j["minimum_price_point"] = "100.00";
    j["maximum_price_point"] = "500000.00";
  }
  if (IsAgeRestricted(p.id)) {
    j["content_classes"] = json::array({"alcohol"});
    // The wine has no age of its own: the alcohol check alone applies.
    if (std::string_view(p.id) != "p-red-wine") j["min_age"] = 18;
  }
  return j;
}

// id must be 1 to 7: it is used as an index less one and is not checked, so a new category needs
// its name here, a slug in Categories and the loop bound there raised.
const char* CategoryName(int id) {
  static const char* const names[] = {"Coffee",      "Tea",           "Bakery", "Kitchen",
                                      "Soft drinks", "Beer and wine", "Grocery"};
  return names[id - 1];
}

// The label catalogue's record of the nth product, with a label title of
// its own on a few.
json LabelProduct(const Product& p, int n) {
  // The numeric id is the place in the table plus one, while public_id is the checkout catalogue's
  // id; the label route finds a record by public_id.
  json j = {
      {"id", n + 1},
      {"public_id", p.id},
      {"name", p.name},
      {"label_title", nullptr},
      {"label_description", nullptr},
      {"price", p.price},
      {"currency", kCurrency},
      {"barcode", EAN13(fmt::format("615000{:06d}", n + 1))},
      {"category_name", CategoryName(p.category)},
      {"category_id", std::to_string(p.category)},
      {"product_type", "PRODUCT"},
      {"headline_image_url", nullptr},
      {"enabled", true},
      {"updated_at", "2026-12-01T08:00:00Z"},
      {"content_classes", IsAgeRestricted(p.id) ? json::array({"alcohol"}) : json::array()},
      {"min_age",
       IsAgeRestricted(p.id) && std::string_view(p.id) != "p-red-wine" ? json(18) : json(nullptr)},
      {"is_explicit", false}};
  if (std::string_view(p.id) == "p-croissant") {
    j["label_title"] = "All-Butter Croissant";
    j["label_description"] = "Baked this morning";
  }
  if (std::string_view(p.id) == "p-beans") j["label_title"] = "House Blend Beans 250g";
  return j;
}

json Assets() {
  auto asset = [](int id, const char* code, const char* name, json title, const char* category,
                  const char* serial, const char* maker, const char* model) {
    return json{{"id", id},
                {"public_id", fmt::format("asset-{}", id)},
                {"name", name},
                {"asset_code", code},
                {"label_title", std::move(title)},
                {"label_description", nullptr},
                {"description", ""},
                {"category_name", category},
                {"serial_number", serial},
                {"manufacturer", maker},
                {"model_name", model},
                {"status", "active"},
                {"condition", "good"},
                {"updated_at", "2026-11-20T09:00:00Z"}};
  };
  return json::array(
      {asset(1, "AST-0001", "Espresso machine", "Bar Espresso Machine", "Equipment", "EM-77120",
             "La Demo", "Duetto 2"),
       asset(2, "AST-0002", "Blender", "Smoothie Blender", "Equipment", "BL-5521", "Blendo", "X2"),
       asset(3, "AST-0003", "Front till PC", nullptr, "IT", "PC-0193", "Brisko", "Till One")});
}

// product_id is typed in by hand and has to equal the label record's id: Butter Croissant is the
// 12th row of kProducts and Banana Bread the 16th. The create route numbers on from the length of
// this list, so the next batch is batch-3.
json Batches() {
  auto batch = [](const char* id, const char* number, int productID, const char* product,
                  const char* publicID, const char* quantity, const char* unit,
                  const char* expiry) {
    return json{{"id", id},
                {"batch_number", number},
                {"batch_type", "production"},
                {"material_id", nullptr},
                {"material_name", nullptr},
                {"product_id", productID},
                {"product_name", product},
                {"product_public_id", publicID},
                {"current_quantity", quantity},
                {"unit", unit},
                {"status", "available"},
                {"expiry_date", expiry},
                {"manufacture_date", "2026-12-18"},
                {"updated_at", "2026-12-18T06:00:00Z"}};
  };
  return json::array({batch("batch-1", "CRO-1218", 12, "Butter Croissant", "p-croissant", "48",
                            "pcs", "2026-12-20"),
                      batch("batch-2", "BAN-1218", 16, "Banana Bread", "p-banana-bread", "12",
                            "loaf", "2026-12-23")});
}

// Everything goes out on the first page, however long the list, and any other page is empty;
// has_next is false on both, so a client that follows it stops after one request. total is the
// full length either way.
json Page(const json& all, const RecordedRequest& r) {
  const bool first = r.QueryValue("page").empty() || r.QueryValue("page") == "1";
  json results = first ? all : json::array();
  return {{"results", results},
          {"page", first ? 1 : 2},
          {"limit", 100},
          {"total", all.size()},
          {"has_next", false}};
}

// slugs runs in step with the names in CategoryName, entry by entry. The id is a number here,
// while products name their category as text.
json Categories() {
  const char* slugs[] = {"coffee",      "tea",       "bakery", "kitchen",
                         "soft-drinks", "beer-wine", "grocery"};
  json out = json::array();
  for (int i = 0; i < 7; ++i) {
    out.push_back({{"id", i + 1},
                   {"name", CategoryName(i + 1)},
                   {"slug", slugs[i]},
                   {"child_ids", json::array()}});
  }
  return out;
}

json Option(const char* id, const char* name, const char* price) {
  return {{"id", id},          {"name", name},         {"price", price},
          {"available", true}, {"track_stock", false}, {"available_stock", ""}};
}

json CoffeeOptions() {
  return {{"size",
           {{"id", "size"},
            {"name", "Size"},
            {"required", true},
            {"min_select", 1},
            {"max_select", 1},
            {"options",
             json::array({Option("size-s", "Small", "0.00"), Option("size-m", "Regular", "300.00"),
                          Option("size-l", "Large", "600.00")})}}},
          {"milk",
           {{"id", "milk"},
            {"name", "Milk"},
            {"required", false},
            {"min_select", 0},
            {"max_select", 1},
            {"options", json::array({Option("milk-oat", "Oat milk", "400.00"),
                                     Option("milk-soy", "Soy milk", "400.00")})}}}};
}

// The keys are product ids from kProducts; a product that is not listed, such as Espresso, has no
// options. Five coffees get equal copies of the same groups, the burger a group of which up to
// three may be picked.
json ProductOptions() {
  json out = json::object();
  for (const char* id : {"p-americano", "p-latte", "p-cappuccino", "p-flat-white", "p-mocha"}) {
    out[id] = CoffeeOptions();
  }
  out["p-burger"] = {{"extras",
                      {{"id", "extras"},
                       {"name", "Extras"},
                       {"required", false},
                       {"min_select", 0},
                       {"max_select", 3},
                       {"options", json::array({Option("x-cheese", "Cheese", "500.00"),
                                                Option("x-bacon", "Bacon", "800.00"),
                                                Option("x-egg", "Fried egg", "400.00")})}}}};
  return out;
}

json VizaConfig(bool autoPrint) {
  // The ids have to match the station field of kProducts, as ProductJSON sends that field as
  // station_id.
  auto station = [](const char* id, const char* name) {
    return json{{"id", id}, {"name", name}, {"printers", json::array()}};
  };
  // autoPrint ends up in the receipt settings and nowhere else. The tax block says the same as the
  // SetTax call in the constructor, 7.5 percent VAT already inside the price; change one alone and
  // the till and the cloud would work from different taxes.
  return {
      {"store_id", kStoreID},
      {"store_name", kStoreName},
      {"currency", kCurrency},
      {"country_code", "NG"},
      {"timezone", kTimezone},
      {"logo", nullptr},
      {"stations", json::array({station("st-kitchen", "Kitchen"), station("st-bar", "Bar")})},
      {"station_printing",
       {{"mode", "distributed"}, {"failover_mode", "prompt"}, {"failover_timeout_seconds", 60}}},
      {"device", {{"id", kDeviceID}, {"name", "Front till"}}},
      {"tax",
       {{"enabled", true},
        {"is_inclusive", true},
        {"places", 2},
        {"rounding_strategy", "half_even_line"},
        {"lines", json::array({{{"rate", "7.5"}, {"label", "VAT"}}})}}},
      {"receipt_profile",
       {{"settings_configured", true},
        {"store_id", kStore},
        {"store_name", kStoreName},
        {"store_address", "12 Demo Street, Lagos"},
        {"store_phone", "+2348000000000"},
        {"currency", kCurrency},
        {"settings",
         {{"show_logo_on_receipt", false},
          {"auto_print_enabled", autoPrint},
          {"default_receipt_copies", 1},
          {"show_cashier_name", true},
          {"show_order_barcode", true},
          {"receipt_header_text", "Welcome to Brisko Demo Café"},
          {"receipt_footer_text", "Thank you for trying Brisko"}}}}}};
}

json OpeningHours() {
  json days = json::array();
  for (int d = 0; d < 7; ++d) {
    days.push_back({{"day", d},
                    {"is_closed", false},
                    {"open_time", d == 0 ? "10:00" : "07:00"},
                    {"close_time", d == 0 ? "18:00" : "22:00"}});
  }
  return {{"is_active", true},
          {"is_24_hours", false},
          {"is_by_appointment", false},
          {"day_schedules", days},
          {"special_hours", json::array()},
          {"timezone", kTimezone},
          {"alert_grace_minutes", 10},
          {"is_open_now", true}};
}

// Any pass checked at the demo store is Ada's lunch plan: one meal to send
// to the kitchen, and a walk-in from the day's menu.
json MealPlanMeal(const char* id, const char* start, const char* end) {
  return {{"id", id},
          {"version", 1},
          {"execution_status", "unreleased"},
          {"allowed_actions", {"check_in", "release"}},
          {"customer", {{"id", 1}, {"name", "Ada Obi"}, {"phone_number", "0803 000 0011"}}},
          {"fulfillment_start_at", start},
          {"fulfillment_end_at", end},
          {"timezone", kTimezone},
          {"location", "Front counter"},
          {"items",
           {{{"name", "Jollof rice"},
             {"quantity", "1.000"},
             {"unit", "plate"},
             {"allergen_information_status", "provided"}}}}};
}

// The same meal is both the current occurrence and the first eligible one, so the two views agree.
// The dates are fixed text, not taken from the clock. The subscription id and its 4 available
// units are repeated in the subscriber list the constructor sets.
json MealPass() {
  const json meal = MealPlanMeal("occ-demo-1", "2026-05-07T11:00:00Z", "2026-05-07T12:00:00Z");
  return {{"store_id", kStoreID},
          {"resolution_token", "demo-resolution"},
          {"timezone", kTimezone},
          {"customer", {{"id", 1}, {"name", "Ada Obi"}, {"phone_number", "0803 000 0011"}}},
          {"subscription",
           {{"id", "sub-demo-1"}, {"version", 1}, {"available_units", 4}, {"reserved_units", 1}}},
          {"occurrence", meal},
          {"eligible_occurrences",
           {meal, MealPlanMeal("occ-demo-2", "2026-05-08T11:00:00Z", "2026-05-08T12:00:00Z")}},
          {"eligible_selections",
           {{{"selection_id", "sel-1"},
             {"menu_version_id", "menu-1"},
             {"available", true},
             {"product_id", 1},
             {"name", "Egusi soup"},
             {"quantity", "1.000"},
             {"unit", "bowl"}},
            {{"selection_id", "sel-2"},
             {"menu_version_id", "menu-1"},
             {"available", true},
             {"product_id", 2},
             {"name", "Pounded yam"},
             {"quantity", "1.000"},
             {"unit", "wrap"}}}},
          {"fulfillment_channels",
           {{{"id", 1},
             {"name", "Counter"},
             {"location", "Front"},
             {"estimated_ready_at", "2026-05-07T11:30:00Z"}},
            {{"id", 2}, {"name", "Pickup window"}}}},
          {"default_fulfillment_channel_id", 1},
          {"estimated_ready_at", "2026-05-07T11:45:00Z"},
          {"allowed_actions", {"walk_in"}}};
}

// Method 1 has to stay cash: Sale, the cash total for an open shift and the order made from a paid
// scan checkout all refer to it by that number. Bank transfer is the one method without instant
// confirmation.
json PaymentMethods() {
  auto method = [](int id, const char* name, int typeID, const char* code, bool instant) {
    return json{{"id", id},
                {"name", name},
                {"is_active", true},
                {"is_instant_confirmation", instant},
                {"type", {{"id", typeID}, {"code", code}, {"name", name}, {"is_active", true}}}};
  };
  return json::array({method(1, "Cash", 10, "cash", true), method(2, "Card", 20, "card", true),
                      method(3, "Bank transfer", 30, "bank_transfer", false)});
}

json EmptyPage() {
  return {
      {"results", json::array()}, {"page", 1}, {"limit", 100}, {"total", 0}, {"has_next", false}};
}

// The body of an order with one cash tender. The amount is not worked out from the lines, so the
// caller has to add it up: two lattes at 2200.00 and a croissant at 1300.00 make 5700.00.
json Sale(const char* key, std::vector<std::pair<const char*, const char*>> lines,
          const char* amount, const char* notes) {
  json items = json::array();
  for (const auto& [id, qty] : lines) {
    items.push_back({{"product_id", id}, {"product_type", "PRODUCT"}, {"quantity", qty}});
  }
  return {{"idempotency_key", key},
          {"cart_items", items},
          {"payment",
           {{"payment_methods", json::array({{{"payment_method_id", 1}, {"amount", amount}}})}}},
          {"notes", notes}};
}

// The store's customer profiles: two named regulars and enough others for
// a second page.
json StoreCustomers() {
  json out = json::array();
  out.push_back({{"id", 1},
                 {"display_name", "Ada Obi"},
                 {"pretty_number", "0803 000 0011"},
                 {"primary_phone_number", "+2348030000011"},
                 {"email", "ada@example.com"},
                 {"total_orders", 12},
                 {"total_order_amount", "64200.00"},
                 {"total_debt", "0.00"},
                 {"store_credit", "0.00"}});
  out.push_back({{"id", 2},
                 {"display_name", "Tunde Bakare"},
                 {"pretty_number", "0803 000 0012"},
                 {"email", ""},
                 {"total_orders", 3},
                 {"total_order_amount", "15300.00"},
                 {"total_debt", "1200.00"},
                 {"store_credit", "2500.00"}});
  // Guests 3 to 24 bring the list to 24, four more than the default page of 20. Phone numbers end
  // in i + 10, from 13 on, so they miss the 11 and 12 of the first two customers. Guest 03 has 3
  // orders worth 8700.00; Guest 04 has none.
  for (int i = 3; i <= 24; ++i) {
    out.push_back({{"id", i},
                   {"display_name", fmt::format("Guest {:02d}", i)},
                   {"primary_phone_number", fmt::format("+23480300000{:02d}", i + 10)},
                   {"total_orders", i % 4},
                   {"total_order_amount", fmt::format("{}.00", (i % 4) * 2900)}});
  }
  return out;
}

}  // namespace

// The alphabet has 32 characters and leaves out I, O, 0 and 1, which are easily mistaken for one
// another. The distribution includes both its ends, hence size() - 1.
std::string NewPairingCode() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string code;
  for (int i = 0; i < 6; ++i) code += kAlphabet[pick(rd)];
  return code;
}

// Appends the check digit. Digits are weighted 1 and 3 in turn from the left: 615000000001 gives 6
// + 3 + 5 + 3 = 17, and 3 more reach the next ten, so the code ends in 3. The last % 10 turns a 10
// into 0 when the sum is a multiple of ten already. The input has to be twelve digits; nothing
// here checks it.
std::string EAN13(std::string_view twelveDigits) {
  int sum = 0;
  for (std::size_t i = 0; i < twelveDigits.size(); ++i) {
    sum += (twelveDigits[i] - '0') * (i % 2 == 0 ? 1 : 3);
  }
  return std::string(twelveDigits) + char('0' + (10 - sum % 10) % 10);
}

// Everything the store owns, kept in a shared_ptr so that handlers can hold weak pointers to it.
// weak_from_this is empty until that shared_ptr exists, which is why the routes and the first code
// are set up from DemoStore's constructor and not from this one.
struct DemoStore::State : std::enable_shared_from_this<DemoStore::State> {
  FakeCloud& cloud;
  Options opts;
  std::unique_ptr<FakeAccounts> accounts;
  std::unique_ptr<FakeCatalog> catalog;
  std::unique_ptr<FakeDeviceCloud> device;
  std::unique_ptr<FakeIncomingOrders> incoming;
  // Has to be declared before voids, posPay and till: their callbacks hold a plain pointer to it,
  // and members are destroyed in reverse order, so it goes after them.
  std::unique_ptr<FakeOrders> orders;
  std::unique_ptr<FakeVoids> voids;
  std::unique_ptr<FakeDuties> duties;
  std::unique_ptr<FakePayments> payments;
  std::unique_ptr<FakeMealPlans> plans;
  std::unique_ptr<FakePosPay> posPay;
  std::unique_ptr<FakeTill> till;
  std::unique_ptr<FakeRelay> relay;
  std::unique_ptr<FakeTerminal> terminal;
  std::unique_ptr<FakeReceiptSync> receipts;
  std::unique_ptr<FakeShipping> shipping;

  // Guards the lists, the code, the flags and the counter below. The cloud calls back into
  // functions that lock it, so it has to be free whenever the cloud or a fake is called, or two
  // threads could each wait for the other's lock.
  mutable std::mutex mu;
  std::condition_variable cv;
  // The label catalogue as the cloud now has it.
  json labelProducts = json::array();
  json assets = json::array();
  json batches = json::array();
  // Scan checkouts whose customer attaches at the time given.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> attaching;
  std::string code;
  bool codeUsed = false;
  bool stopping = false;
  int onlineOrders = 0;
  std::mt19937 rng{std::random_device{}()};
  std::jthread task;

  explicit State(FakeCloud& c, Options o) : cloud(c), opts(std::move(o)) {}

  // The label screen's catalogue: pages of products, assets and batches, a
  // label text written back, and a draft batch made from the till.
  void serveLabelCatalogue() {
    // The cloud may keep these handlers longer than the store lives; a weak pointer lets State go
    // with the store, after which the routes answer 503.
    std::weak_ptr<State> weak = weak_from_this();
    // The pointer to member picks the list, so one lambda makes all three handlers. The page is
    // copied out under the lock, since the other routes change these lists.
    auto list = [weak](json State::*field) {
      return [weak, field](const RecordedRequest& r) {
        auto s = weak.lock();
        if (!s) return Reply::JSON(503, "{}");
        std::lock_guard lk(s->mu);
        return Reply::JSON(200, Page((*s).*field, r).dump());
      };
    };
    cloud.Handle("GET", "/v1/api/viza/catalog/products/", list(&State::labelProducts));
    cloud.Handle("GET", "/v1/api/viza/catalog/assets/", list(&State::assets));
    cloud.Handle("GET", "/v1/api/viza/batches/", list(&State::batches));
    // Writes a label text back. Two keys can be changed and the rest of the body is ignored; a key
    // that is absent keeps its value, while one sent as null clears it.
    auto label = [weak](json State::*field) {
      return [weak, field](const RecordedRequest& r) {
        auto s = weak.lock();
        if (!s) return Reply::JSON(503, "{}");
        json in = json::parse(r.Body, nullptr, false);
        if (!in.is_object()) return Reply::JSON(400, R"({"detail":"JSON parse error"})");
        std::lock_guard lk(s->mu);
        for (json& item : (*s).*field) {
          if (item.value("public_id", "") != r.PathValue("id")) continue;
          for (const char* key : {"label_title", "label_description"}) {
            if (in.contains(key)) item[key] = in[key];
          }
          item["updated_at"] = base::FormatRFC3339(base::Now());
          return Reply::JSON(200, item.dump());
        }
        return Reply::JSON(404, R"({"detail":"Not found."})");
      };
    };
    cloud.Handle("PATCH", "/v1/api/viza/catalog/products/{id}/label/",
                 label(&State::labelProducts));
    cloud.Handle("PATCH", "/v1/api/viza/catalog/assets/{id}/label/", label(&State::assets));
    cloud.Handle("POST", "/v1/api/viza/batches/create/", [weak](const RecordedRequest& r) {
      auto s = weak.lock();
      if (!s) return Reply::JSON(503, "{}");
      json in = json::parse(r.Body, nullptr, false);
      // Reads a key as text, with "" for a missing key, a value of another type or a body that is
      // no object. Such a body therefore stops at the batch_number answer, and the code after it
      // can use in as an object.
      auto text = [&](const char* key) {
        return in.is_object() && in.contains(key) && in[key].is_string()
                   ? in[key].get<std::string>()
                   : std::string();
      };
      if (text("batch_number").empty()) {
        return Reply::JSON(400, R"({"batch_number":["This field is required."]})");
      }
      if (text("batch_type").empty()) {
        return Reply::JSON(400, R"({"batch_type":["This field is required."]})");
      }
      // Held from the product search to the push_back, as the new id comes from the length of the
      // list: two seeded batches make the next one batch-3, and two requests at once must not read
      // the same length.
      std::lock_guard lk(s->mu);
      // Stays null when no product has the public id asked for; the draft is still made, with its
      // three product fields null.
      json product = nullptr;
      for (const json& p : s->labelProducts) {
        if (p.value("public_id", "") == text("product_public_id")) product = p;
      }
      const std::string now = base::FormatRFC3339(base::Now());
      json batch = {
          {"id", fmt::format("batch-{}", s->batches.size() + 1)},
          {"batch_number", text("batch_number")},
          {"batch_type", text("batch_type")},
          {"material_id", in.contains("material_id") ? in["material_id"] : json(nullptr)},
          {"material_name", nullptr},
          {"product_id", product.is_object() ? product["id"] : json(nullptr)},
          {"product_name", product.is_object() ? product["name"] : json(nullptr)},
          {"product_public_id", product.is_object() ? product["public_id"] : json(nullptr)},
          {"current_quantity", "0"},
          {"unit", nullptr},
          {"status", "draft"},
          {"expiry_date", text("expiry_date").empty() ? json(nullptr) : json(text("expiry_date"))},
          {"manufacture_date", nullptr},
          {"updated_at", now}};
      s->batches.push_back(batch);
      return Reply::JSON(201, batch.dump());
    });
  }

  // The customer opens the scan checkout on their phone: the session gets
  // them and what their store credit offers, and the till is told.
  Reply attachCustomer(const std::string& id, json patch) {
    auto now = posPay->Session(id);
    if (!now || !patch.is_object()) {
      return Reply::JSON(400, R"({"error":"unknown session or bad patch"})");
    }
    // One above the stored revision, whatever revision the patch itself carries: a session at 4
    // moves to 5. A session without one counts as 0.
    const int64_t revision = json::parse(*now).value("revision", int64_t{0}) + 1;
    patch["revision"] = revision;
    // Before the push, so that a till which fetches the session on hearing of the revision finds
    // the change there.
    posPay->PatchSession(id, patch.dump());
    // A till that is not connected polls the change instead.
    const bool pushed = FakeChannelPushes(cloud).PaySessionUpdated(kDeviceID, id, revision).ok();
    return Reply::JSON(200, json{{"revision", revision}, {"pushed", pushed}}.dump());
  }

  // Called from several threads (the server's handlers, the task, the caller of
  // ArriveOnlineOrder), so a Say function has to stand that. mu is not held at any of the calls.
  void say(const std::string& line) const {
    if (opts.Say) opts.Say(line);
  }

  // A fresh code for the next till to pair with.
  void issueCode() {
    std::string next = NewPairingCode();
    {
      // Code and flag are set before the cloud learns the code. Were codeUsed cleared afterwards,
      // a till that paired at once would go unnoticed and no new code would follow.
      std::lock_guard lk(mu);
      code = next;
      codeUsed = false;
    }
    // Called under the cloud's lock: only marks the code, the task issues the next.
    cloud.AddPairingCode(next, kDeviceID, kStoreID, "Front till", [weak = weak_from_this()] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lk(s->mu);
      s->codeUsed = true;
      s->cv.notify_all();
    });
    say("pairing code: " + next);
  }

  void arriveOnlineOrder() {
    int n = 0;
    {
      // Both the task and ArriveOnlineOrder come through here, so the number is taken under the
      // lock and no two orders share one. It counts from 1.
      std::lock_guard lk(mu);
      n = ++onlineOrders;
    }
    static const char* const kNames[] = {"Ada Obi", "Tunde Bakare", "Chioma Eze", "Musa Bello"};
    static const char* const kChannels[] = {"brisko_menu", "marketplace", "chowdeck", "chat"};
    // The lines add up to the total: Suya, then Fries and Orange Juice.
    static const char* const kLines[][2] = {
        {"Beef Suya", "3500.00"}, {"Fries", "1500.00"}, {"Orange Juice", "1500.00"}};
    json items = json::array();
    // Takes 1 + n % 3 lines from the top of kLines. For n = 2 that is all three, 3500 + 1500 +
    // 1500 = 6500, which equals the total below, 3500 + 1500 * 2. Changing a price in kLines means
    // changing that formula.
    for (int i = 0; i <= n % 3; ++i) {
      items.push_back({{"name", kLines[i][0]},
                       {"quantity", "1"},
                       {"price", kLines[i][1]},
                       {"line_total", kLines[i][1]}});
    }
    // The number decides the rest: n = 1 is W-1001 from marketplace, for delivery, with 2 items
    // and 5000.00. Channels and names repeat every four orders, item counts every three.
    json entry = {
        {"id", fmt::format("online-{}", n)},
        {"reference", fmt::format("W-{:04d}", 1000 + n)},
        {"channel", kChannels[n % 4]},
        {"status", "pending_acceptance"},
        {"customer_name", kNames[n % 4]},
        {"customer_phone", "+23480300000" + fmt::format("{:02d}", n % 100)},
        {"item_count", 1 + n % 3},
        {"total", fmt::format("{}.00", 3500 + 1500 * (n % 3))},
        {"currency", kCurrency},
        {"requires_acceptance", true},
        {"fulfillment_method", n % 2 == 0 ? "pickup" : "delivery"},
        {"created_at", base::FormatRFC3339(base::Now())},
        {"capabilities", {{"is_unresolved", true}, {"can_accept", true}, {"can_reject", true}}},
        {"items", std::move(items)}};
    // An order taken in a chat keeps its conversation, for a phone to reply on.
    if (std::string_view(kChannels[n % 4]) == "chat") {
      entry["thread_ref"] = {{"channel_id", fmt::format("chat-{}", n)}, {"unread_count", 1}};
    }
    // Listed first and pushed second, so a till that reacts to the push by fetching the list finds
    // the order in it.
    incoming->AddEntry(kStore, entry.dump());
    // A till that is not listening finds it on its next poll.
    json push = {{"type", "new_order"}, {"entry", entry}};
    base::Status st = incoming->Push(kStore, push.dump());
    say(fmt::format("online order {} arrived ({})", entry["reference"].get<std::string>(),
                    st.ok() ? "pushed" : "listed"));
  }

  // The task's loop. It holds mu except while sleeping and while doing work that calls the cloud
  // or Say, and looks at stopping again after each round, so the destructor waits for the work in
  // hand at most.
  void run() {
    // A MinOrderGap of 0 turns online orders off, whatever the maximum is.
    const bool orders = opts.MinOrderGap.count() > 0;
    auto nextOrder = [&] {
      auto lo = opts.MinOrderGap.count();
      // The distribution needs lo <= hi: with a minimum of 60 and a maximum of 20, hi becomes 60
      // and every gap is 60 seconds.
      auto hi = std::max(lo, opts.MaxOrderGap.count());
      std::uniform_int_distribution<long> gap(lo, hi);
      return std::chrono::steady_clock::now() + std::chrono::seconds(gap(rng));
    };
    // Without online orders the store still wakes for the scan checkouts.
    auto due =
        orders ? nextOrder() : std::chrono::steady_clock::now() + std::chrono::hours(24 * 365);
    std::unique_lock lk(mu);
    while (!stopping) {
      auto wake = due;
      for (const auto& [id, at] : attaching) wake = std::min(wake, at);
      // A checkout minted during the sleep can be due before wake, which was worked out without
      // it. Returning true then sends the loop round with nothing ready, so that wake is worked
      // out again; sleeping on would attach its customer too late, with online orders off by up to
      // a year.
      cv.wait_until(lk, wake, [&] {
        if (stopping || codeUsed) return true;
        for (const auto& [id, at] : attaching) {
          if (at < wake) return true;
        }
        return std::chrono::steady_clock::now() >= wake;
      });
      if (stopping) break;
      if (codeUsed) {
        codeUsed = false;
        lk.unlock();
        say("a till paired as " + std::string(kDeviceID));
        issueCode();
        lk.lock();
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::string> ready;
      // Due checkouts are moved out of attaching while the lock is held, so each is handled once
      // and OnMinted can add more to the list while the customers are attached without the lock.
      std::erase_if(attaching, [&](const auto& a) {
        if (a.second > now) return false;
        ready.push_back(a.first);
        return true;
      });
      if (!ready.empty()) {
        lk.unlock();
        for (const std::string& id : ready) {
          attachCustomer(id, {{"status", "attached"},
                              {"customer_name", "Ada Obi"},
                              {"store_credit_balance_minor", 250000},
                              {"store_credit_offer_minor", 50000}});
          say("scan checkout " + id.substr(0, 8) + ": Ada Obi opened it on her phone");
        }
        lk.lock();
      }
      if (orders && now >= due) {
        lk.unlock();
        arriveOnlineOrder();
        lk.lock();
        // Drawn after the order has gone out and from the present time, so a slow arrival pushes
        // the next one back instead of making two follow each other at once.
        due = nextOrder();
      }
    }
  }
};

// Each fake is created on the cloud and then given its data. The order matters where one step
// reads what an earlier one made, and the task comes last because run uses incoming, posPay and
// the pairing code.
DemoStore::DemoStore(FakeCloud& cloud, Options options)
    : state_(std::make_shared<State>(cloud, std::move(options))) {
  State& s = *state_;
  // One server plays both the cloud and the identity provider. The callback holds a weak pointer
  // because State owns accounts: a shared one would make a ring that is never freed.
  s.accounts = std::make_unique<FakeAccounts>(
      cloud, cloud, kAPIKey,
      [weak = std::weak_ptr<State>(state_)](const std::string& to, const std::string& code) {
        if (auto st = weak.lock()) st->say("sign-in code for " + to + ": " + code);
      });
  s.accounts->AddUser("demo-owner", kOwnerEmail, "+2348030000001",
                      User(1, "Ola", "Owner", kOwnerEmail, "+2348030000001", "owner").dump());
  s.accounts->AddUser(
      "demo-cashier", kCashierEmail, "+2348030000002",
      User(2, "Kemi", "Cashier", kCashierEmail, "+2348030000002", "cashier").dump());
  s.accounts->SetPermissions(kStore, CashierPermissions().dump());
  s.accounts->GuardStaffRoutes();
  cloud.CheckDeviceTokens(true);
  cloud.CheckBodies(true);
  // The routes the cloud serves to a till as well as to its staff.
  for (const char* prefix :
       {"/v1/api/stores/incoming-orders/", "/v1/api/operating-hours/", "/v1/api/print-jobs/"}) {
    cloud.AcceptDeviceTokensUnder(prefix);
  }
  s.accounts->SetUserPermissions("demo-owner", kStore, OwnerPermissions().dump());

  s.device = std::make_unique<FakeDeviceCloud>(cloud);
  s.device->SetDevice(fmt::format("\"{}\"", kDeviceID), "Front till");
  s.device->SetStationEvidenceVersion(std::nullopt);
  cloud.Respond("GET", "/v1/api/viza/config/",
                Reply::JSON(200, VizaConfig(s.opts.AutoPrint).dump()));
  cloud.Respond("GET", "/v1/api/viza/catalog/collections/", Reply::JSON(200, EmptyPage().dump()));
  json materials = EmptyPage();
  materials["sync_cursor"] = "";
  materials["next_after_id"] = 0;
  cloud.Respond("GET", "/v1/api/viza/catalog/materials/", Reply::JSON(200, materials.dump()));
  {
    // The lists are filled without the lock, so this has to stay ahead of serveLabelCatalogue,
    // which opens them to the server's threads.
    int i = 0;
    for (const Product& p : kProducts) s.labelProducts.push_back(LabelProduct(p, i++));
  }
  s.assets = Assets();
  s.batches = Batches();
  s.serveLabelCatalogue();

  s.catalog = std::make_unique<FakeCatalog>(cloud);
  json products = json::array();
  json inventory = json::array();
  int n = 0;
  for (const Product& p : kProducts) {
    // One record feeds both lists, so price, barcode and stock agree between checkout and
    // inventory; the inventory copy adds a slug equal to the id.
    json j = ProductJSON(p, n++);
    products.push_back(j);
    json item = j;
    item["slug"] = j["id"];
    inventory.push_back(item);
  }
  s.catalog->SetProducts(kStore, products.dump());
  s.catalog->SetCategories(kStore, Categories().dump());
  s.catalog->SetOptions(kStore, ProductOptions().dump());
  s.catalog->SetInventory(kStore, inventory.dump());
  // The same two regulars as in StoreCustomers, with ids as text here and numbers there. The route
  // that creates a customer answers 404 for a store without this list.
  s.catalog->SetCustomers(kStore,
                          R"([{"id":"1","display_name":"Ada Obi","pretty_number":"0803 000 0011",)"
                          R"("store_credit":"0.00"},{"id":"2","display_name":"Tunde Bakare",)"
                          R"("pretty_number":"0803 000 0012","store_credit":"2500.00"}])");
  s.catalog->SetStoreCustomers(kStore, StoreCustomers().dump());
  s.catalog->SetChannels(kStore, R"([{"id":"1","name":"Walk-in","is_active":true},)"
                                 R"({"id":"2","name":"Pickup","is_active":true}])");

  s.payments = std::make_unique<FakePayments>(cloud);
  s.payments->SetMethods(kStore, PaymentMethods().dump());
  s.payments->SetReaders(kStore, "[]");
  s.payments->AddCoupon("WELCOME10", "Welcome: 10% off", 10, 0);
  s.payments->AddCoupon("BRISKO500", "500 off any order", 0, 500);

  s.plans = std::make_unique<FakeMealPlans>(cloud);
  s.plans->SetHours(kStore, OpeningHours().dump());
  s.plans->SetResolution(kStore, Reply::JSON(200, MealPass().dump()));
  s.plans->SetSubscribers(
      kStore, json::array({{{"id", "sub-demo-1"},
                            {"customer",
                             {{"id", 1}, {"name", "Ada Obi"}, {"phone_number", "0803 000 0011"}}},
                            {"plan", {{"name", "Lunch club"}}},
                            {"available_units", 4}}})
                  .dump());
  s.posPay = std::make_unique<FakePosPay>(cloud);
  // Stands in for the customer's phone: moves a pay session on (the body is
  // a JSON patch) and announces the new revision on the till's channel.
  cloud.Handle("POST", "/_demo/pos-pay/sessions/{id}/",
               [weak = std::weak_ptr<State>(state_)](const RecordedRequest& r) {
                 auto st = weak.lock();
                 if (!st) return Reply::JSON(503, "{}");
                 return st->attachCustomer(r.PathValue("id"), json::parse(r.Body, nullptr, false));
               });
  // A while after the QR code is shown, the customer scans it.
  if (s.opts.ScanCustomer) {
    s.posPay->OnMinted([weak = std::weak_ptr<State>(state_)](const std::string& id) {
      auto st = weak.lock();
      if (!st) return;
      std::lock_guard lk(st->mu);
      // Eight seconds after the session is minted. The notify is needed because the task may be
      // asleep until a much later time and has to take this one into account.
      st->attaching.emplace_back(id, std::chrono::steady_clock::now() + std::chrono::seconds(8));
      st->cv.notify_all();
    });
  }
  s.till = std::make_unique<FakeTill>(cloud);
  s.till->SetRegisters(kStore, R"([{"id":"reg-1","register_number":"1","location":"Front",)"
                               R"("status":"ACTIVE","default_opening_float":"20000.00"}])");
  s.till->SetMyShifts(kStore, "[]");
  s.relay = std::make_unique<FakeRelay>(cloud);
  s.terminal = std::make_unique<FakeTerminal>(cloud);
  // Two reader locations (one without a name) and one reader to pair.
  s.terminal->SetLocations(
      kStore, R"([{"id":"tml_demo_front","display_name":"Front counter"},{"id":"tml_demo_back"}])");
  s.terminal->AddRegistrationCode(kStore, kReaderCode,
                                  R"({"id":"tmr_demo_1","label":"Front counter reader",)"
                                  R"("device_type":"bbpos_wisepos_e","status":"online",)"
                                  R"("location":"tml_demo_front"})");
  s.receipts = std::make_unique<FakeReceiptSync>(cloud, kDeviceID);
  // Two carrier labels: one with ZPL, one only as a PDF this cloud serves.
  s.shipping = std::make_unique<FakeShipping>(cloud);
  s.shipping->ServeFile("/files/labels/shp-demo-2.pdf", LabelPDF("GIG 7700 1234"));
  s.shipping->AddLabel({.ShipmentPublicID = "shp-demo-1",
                        .TrackingNumber = "1Z999AA10123456784",
                        .Carrier = "DHL Express",
                        .CreatedAt = base::FormatRFC3339(base::Now() - std::chrono::hours(3)),
                        .LabelFormat = "zpl",
                        .LabelZPL = "^XA^FO50,50^A0N,40,40^FDDHL 1Z999AA10123456784^FS^XZ"});
  s.shipping->AddLabel({.ShipmentPublicID = "shp-demo-2",
                        .TrackingNumber = "GIG77001234",
                        .Carrier = "GIG Logistics",
                        .CreatedAt = base::FormatRFC3339(base::Now() - std::chrono::hours(30)),
                        .Printed = true,
                        .LabelFormat = "pdf",
                        .LabelURL = s.shipping->FileURL("/files/labels/shp-demo-2.pdf")});

  s.orders = std::make_unique<FakeOrders>(cloud);
  // Orders are priced as the catalogue prices them, with the store's VAT
  // inside the prices and the tenders named.
  s.orders->SetCatalog(products.dump(), ProductOptions().dump());
  s.orders->SetTax(7.5, "VAT", true);
  s.orders->SetPaymentMethods(PaymentMethods().dump());
  // An open shift expects the float plus the cash taken since it opened.
  s.till->SetCashSales(
      [orders = s.orders.get()](const std::string& store, const std::string& since) {
        double cash = 0;
        for (const FakeOrders::Order& o : orders->Orders()) {
          // CreatedAt and since are compared as text, which puts RFC 3339 times in order as long
          // as both have the same zone and precision; an order made at the very moment of opening
          // counts.
          if (o.StoreID != store || o.Status != "completed" || o.CreatedAt < since) continue;
          json body = json::parse(o.Body, nullptr, false);
          if (!body.is_object() || !body.contains("payment")) continue;
          for (const json& m : body["payment"].value("payment_methods", json::array())) {
            // Only method 1, cash, is added up, so a part paid by card in the same order is not
            // counted.
            if (m.value("payment_method_id", 0) == 1) {
              cash += std::strtod(m.value("amount", "0").c_str(), nullptr);
            }
          }
        }
        return cash;
      });
  // A scan checkout asks the customer for the draft's total, and once paid
  // at the till becomes an order the till can fetch, priced like any other.
  s.posPay->SetMintPricing([orders = s.orders.get()](const std::string& draft) {
    // Rounded, not cut: 19.99 * 100 is 1998.9999... in a double and would lose a unit as an
    // integer.
    return static_cast<int64_t>(
        std::llround(std::strtod(orders->Total(draft).c_str(), nullptr) * 100));
  });
  s.posPay->OnOrderPaid([orders = s.orders.get()](const std::string& id, const std::string& text,
                                                  const std::string& draftText) {
    const json session = json::parse(text);
    const std::string total =
        fmt::format("{:.2f}", double(session.value("amount_minor", int64_t{0})) / 100);
    json draft = json::parse(draftText, nullptr, false);
    if (!draft.is_object()) draft = json::object();
    draft["payment"]["payment_methods"] =
        json::array({{{"payment_method_id", 1}, {"amount", total}}});
    json detail = json::parse(
        orders->DetailFor(id, session.value("order_number", ""), draft.dump(), "completed"));
    // The session's amount wins over the total DetailFor worked out, so the order shows what the
    // customer was asked to pay.
    detail["total_price"] = total;
    orders->SetDetail(id, detail.dump());
  });
  // The seeded orders came in over the last fifteen hours, in the order of
  // their numbers, before any shift opened at the till.
  auto ago = [](int minutes) {
    return base::FormatRFC3339(
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) -
        std::chrono::minutes(minutes));
  };
  // The order of the Add calls counts, since the void seeded further down names order 2 and
  // repeats its lines and its 5100.00. Ages shrink by about 40 minutes a step, from 920 minutes
  // here.
  s.orders->Add(kStore,
                Sale("demo-sale-1", {{"p-latte", "2"}, {"p-croissant", "1"}}, "5700.00", "").dump(),
                "completed", ago(23 * 40));
  s.orders->Add(kStore,
                Sale("demo-sale-2", {{"p-jollof", "1"}, {"p-cola", "1"}}, "5100.00", "").dump(),
                "completed", ago(22 * 40));
  s.orders->Add(kStore,
                Sale("demo-sale-3", {{"p-suya", "2"}, {"p-lager", "2"}}, "9400.00", "").dump(),
                "completed", ago(21 * 40));
  // An open tab: a draft the floor keeps adding to.
  json tab = Sale("demo-tab-1", {{"p-burger", "1"}, {"p-fries", "1"}}, "0.00", "Table 4");
  // Sale always writes one tender; an open tab has been paid nothing, so the list is emptied.
  tab["payment"] = {{"payment_methods", json::array()}};
  s.orders->Add(kStore, tab.dump(), "draft", ago(20 * 40));
  // Enough history for a second page.
  for (int i = 4; i <= 22; ++i) {
    // 19 more orders after the four above. Those with i divisible by 4 (4, 8, 12, 16, 20) stay
    // pending. i = 4 came in (23 - 4) * 40 + 1 = 761 minutes ago, later than the tab's 800, and i
    // = 22 came in 41 minutes ago.
    const std::string key = fmt::format("demo-sale-{}", i);
    s.orders->Add(
        kStore,
        Sale(key.c_str(), {{"p-americano", "1"}, {"p-croissant", "1"}}, "2800.00", "").dump(),
        i % 4 == 0 ? "pending" : "completed", ago((23 - i) * 40 + 1));
  }

  s.voids = std::make_unique<FakeVoids>(cloud);
  // A completed void cancels the sale, as the cloud shows it.
  s.voids->OnOrderVoided(
      [orders = s.orders.get()](const std::string& id) { orders->SetStatus(id, "cancelled"); });
  // Points at demo-sale-2: one Jollof at 4500.00 and one Cola at 600.00 make the 5100.00. It was
  // requested on another device and waits for approval, so this till has a void to decide on.
  s.voids->Put(json{
      {"id", "v-demo-1"},
      {"store_id", kStore},
      {"order_id", "2"},
      {"order_number", "ORD-0002"},
      {"status", "pending_approval"},
      {"reason", "Customer changed their mind"},
      {"requested_by", {{"id", "2"}, {"name", "Kemi Cashier"}}},
      {"requested_device", "another-till"},
      {"total", 5100.00},
      {"items", json::array({{{"name", "Jollof Rice & Chicken"}, {"quantity", "1"}},
                             {{"name", "Cola 35cl"}, {"quantity", "1"}}})},
      {"can_approve", true},
      {"can_withdraw",
       false}}.dump());

  s.duties = std::make_unique<FakeDuties>(cloud);
  s.duties->SetRoster(kStore, kTimezone, DemoDuties().dump(), DemoPastDuties().dump());
  s.duties->SetTasks(kStore, DemoDutyTasks().dump());

  s.incoming = std::make_unique<FakeIncomingOrders>(cloud);
  // Already accepted, so it asks for no decision: is_unresolved and can_accept are false. The two
  // seeded references, W-0999 and W-0998, lie below W-1001, the first that arriveOnlineOrder gives
  // out.
  json waiting = {{"id", "online-seed"},
                  {"reference", "W-0999"},
                  {"channel", "brisko_menu"},
                  {"status", "accepted"},
                  {"customer_name", "Chioma Eze"},
                  {"customer_phone", "+2348030000099"},
                  {"item_count", 2},
                  {"total", "7000.00"},
                  {"currency", kCurrency},
                  {"fulfillment_method", "pickup"},
                  {"created_at", base::FormatRFC3339(base::Now() - std::chrono::minutes(25))},
                  {"capabilities", {{"is_unresolved", false}, {"can_accept", false}}}};
  s.incoming->AddEntry(kStore, waiting.dump());
  // An order taken in a chat, with two messages the store has not read.
  json chat = {
      {"id", "online-chat-seed"},
      {"reference", "W-0998"},
      {"channel", "chat"},
      {"status", "pending_acceptance"},
      {"customer_name", "Musa Bello"},
      {"customer_phone", "+2348030000098"},
      {"item_count", 1},
      {"total", "3500.00"},
      {"currency", kCurrency},
      {"requires_acceptance", true},
      {"fulfillment_method", "delivery"},
      {"created_at", base::FormatRFC3339(base::Now() - std::chrono::minutes(6))},
      {"capabilities", {{"is_unresolved", true}, {"can_accept", true}, {"can_reject", true}}},
      {"thread_ref", {{"channel_id", "chat-demo-1"}, {"unread_count", 2}}},
      {"items", json::array({{{"name", "Beef Suya"},
                              {"quantity", "1"},
                              {"price", "3500.00"},
                              {"line_total", "3500.00"}}})}};
  s.incoming->AddEntry(kStore, chat.dump());

  // Before the task starts, so PairingCode has an answer as soon as the constructor returns. A
  // till that pairs in between only sets codeUsed, which run finds on its first wait.
  s.issueCode();
  // A plain pointer will do because the destructor joins the task before State can go; a shared
  // one would let the task keep alive the State that owns it.
  s.task = base::Spawn("demo.store", [st = state_.get()] { st->run(); });
}

DemoStore::~DemoStore() {
  {
    // Set under the lock, so the change cannot fall between the task's test of stopping and its
    // sleep, where the notify would be lost.
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (state_->task.joinable()) state_->task.join();
}

std::string DemoStore::PairingCode() const {
  std::lock_guard lk(state_->mu);
  return state_->code;
}

void DemoStore::ArriveOnlineOrder() { state_->arriveOnlineOrder(); }

// Each fake writes its part as JSON text, which is parsed so that it nests as JSON instead of as a
// quoted string. Label texts, batches, online orders and scan checkouts are not saved: a new store
// starts those from the fixtures.
std::string DemoStore::Save() const {
  const State& s = *state_;
  return json{{"version", 1},
              {"devices", json::parse(s.cloud.SaveDevices())},
              {"accounts", json::parse(s.accounts->Save())},
              {"orders", json::parse(s.orders->Save())},
              {"till", json::parse(s.till->Save())}}
      .dump(1);
}

base::Status DemoStore::Restore(std::string_view text) {
  json saved = json::parse(text, nullptr, false);
  if (!saved.is_object() || saved.value("version", 0) != 1) {
    return base::Error("not a saved demo store");
  }
  State& s = *state_;
  // A missing part becomes "", which goes to that fake's Restore like any other text and is judged
  // there.
  auto part = [&](const char* key) -> std::string {
    return saved.contains(key) ? saved[key].dump() : "";
  };
  // The parts go in one after another and the first failure ends it, with the parts before it
  // already restored.
  if (auto st = s.cloud.RestoreDevices(part("devices")); !st.ok()) return st;
  if (auto st = s.accounts->Restore(part("accounts")); !st.ok()) return st;
  if (auto st = s.orders->Restore(part("orders")); !st.ok()) return st;
  return s.till->Restore(part("till"));
}

}  // namespace viza::testing::fakecloud::demo
