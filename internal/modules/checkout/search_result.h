// One sellable product as search, scan and browse give it; the cart adds its
// lines from it. It has no JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace viza::checkout {

// Stock status of a SearchResult.
inline constexpr int kStockInStock = 0;
inline constexpr int kStockLow = 1;
inline constexpr int kStockOut = 2;

struct SearchResult {
  std::string PublicID;  // the product id used by cart lines, option groups, stations
  std::string Name;
  std::string Price;  // decimal text
  std::string Currency;
  std::string Barcode;
  std::string Category;
  std::string CategoryID;
  std::string ProductType;
  std::string ImageURL;
  int StockStatus = kStockInStock;
  std::string AvailableStock;
  bool OnDemand = false;
  bool VariablePrice = false;
  std::string MinimumPrice;
  std::string MaximumPrice;
  bool AllowFractions = false;
  std::vector<std::string> ContentClasses;
  int64_t MinAge = 0;  // 0: none
  bool IsExplicit = false;

  // The stock line a product card shows ("5 in stock", "Out of stock").
  std::string StockDisplay() const;
};

// "In Stock", "Low Stock" or "Out of Stock"; any unknown value is in stock.
std::string StockStatusString(int status);

}  // namespace viza::checkout
