// Values each deployment supplies at build time (CMake cache variables of the
// same names). They are compiled into deployment.cpp alone, so every reader
// sees the one value the build was given. Empty or ".invalid" defaults point
// nowhere; the exceptions are the public storage host receipt logos may come
// from and the platform's own back office.
#pragma once

namespace viza::config {

extern const char* const kAnalyticsIngestURL;
extern const char* const kFirebaseAPIKey;
extern const char* const kFirebaseAuthDomain;
extern const char* const kFirebaseProjectID;
// The web back office (scheme and host, no trailing slash): the pages the
// duties screen opens, and the origin (with its subdomains) whose pages may
// call the loopback API.
extern const char* const kBackOfficeOrigin;
// Hosts receipt logos are downloaded from: the platform's media host (exact)
// and the storage host (itself or any subdomain). Read by the cloud link.
extern const char* const kReceiptLogoMediaHost;
extern const char* const kReceiptLogoStorageHost;

}  // namespace viza::config
