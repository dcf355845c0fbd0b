// Values each deployment supplies at build time (CMake cache variables of the
// same names). The defaults point nowhere real.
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

inline constexpr const char* kAnalyticsIngestURL = VIZA_ANALYTICS_INGEST_URL;
inline constexpr const char* kFirebaseAPIKey = VIZA_FIREBASE_API_KEY;
inline constexpr const char* kFirebaseAuthDomain = VIZA_FIREBASE_AUTH_DOMAIN;
inline constexpr const char* kFirebaseProjectID = VIZA_FIREBASE_PROJECT_ID;

}  // namespace viza::config
