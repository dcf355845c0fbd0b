// Values each deployment supplies at build time (CMake cache variables of the
// same names). The defaults point nowhere real, except the public storage
// host receipt logos may come from.
#pragma once

namespace viza::config {

#ifndef VIZA_ANALYTICS_INGEST_URL
#define VIZA_ANALYTICS_INGEST_URL "https://ingest.briskoviza.invalid"
#endif
#ifndef VIZA_FIREBASE_API_KEY
#define VIZA_FIREBASE_API_KEY ""
#endif
#ifndef VIZA_FIREBASE_AUTH_DOMAIN
#define VIZA_FIREBASE_AUTH_DOMAIN ""
#endif
#ifndef VIZA_FIREBASE_PROJECT_ID
#define VIZA_FIREBASE_PROJECT_ID ""
#endif
#ifndef VIZA_BACKOFFICE_ORIGIN
#define VIZA_BACKOFFICE_ORIGIN "https://vuzur.brisko.app"
#endif
#ifndef VIZA_RECEIPT_LOGO_MEDIA_HOST
#define VIZA_RECEIPT_LOGO_MEDIA_HOST "media.briskoviza.invalid"
#endif
#ifndef VIZA_RECEIPT_LOGO_STORAGE_HOST
#define VIZA_RECEIPT_LOGO_STORAGE_HOST "storage.googleapis.com"
#endif

inline constexpr const char* kAnalyticsIngestURL = VIZA_ANALYTICS_INGEST_URL;
inline constexpr const char* kFirebaseAPIKey = VIZA_FIREBASE_API_KEY;
inline constexpr const char* kFirebaseAuthDomain = VIZA_FIREBASE_AUTH_DOMAIN;
inline constexpr const char* kFirebaseProjectID = VIZA_FIREBASE_PROJECT_ID;
// The web back office (scheme and host, no trailing slash) whose pages the
// duties screen opens.
inline constexpr const char* kBackOfficeOrigin = VIZA_BACKOFFICE_ORIGIN;
// Hosts receipt logos are downloaded from: the platform's media host (exact)
// and the storage host (itself or any subdomain). Read by the cloud link.
inline constexpr const char* kReceiptLogoMediaHost = VIZA_RECEIPT_LOGO_MEDIA_HOST;
inline constexpr const char* kReceiptLogoStorageHost = VIZA_RECEIPT_LOGO_STORAGE_HOST;

}  // namespace viza::config
