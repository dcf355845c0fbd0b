/*
 * Turns build-time macros into string constants that other files link against. A macro the build
 * passes wins, because each fallback here stands under its own #ifndef.
 */
#include "internal/config/deployment.h"

// Set by the build (internal/config/CMakeLists.txt) when the cache variable
// of the same name is not empty.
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

namespace viza::config {

// A const pointer at namespace scope has internal linkage by default. The extern declarations in
// the included header give these external linkage, so that include must stay. Their initialisers
// are literals, so code that runs before main can read them.
const char* const kAnalyticsIngestURL = VIZA_ANALYTICS_INGEST_URL;
const char* const kFirebaseAPIKey = VIZA_FIREBASE_API_KEY;
const char* const kFirebaseAuthDomain = VIZA_FIREBASE_AUTH_DOMAIN;
const char* const kFirebaseProjectID = VIZA_FIREBASE_PROJECT_ID;
const char* const kBackOfficeOrigin = VIZA_BACKOFFICE_ORIGIN;
const char* const kReceiptLogoMediaHost = VIZA_RECEIPT_LOGO_MEDIA_HOST;
const char* const kReceiptLogoStorageHost = VIZA_RECEIPT_LOGO_STORAGE_HOST;

}  // namespace viza::config
