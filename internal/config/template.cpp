/*
 * Builds the text of the first-run configuration file from one literal and puts in the single
 * value that depends on the build, the analytics ingest URL. The literal holds a marker where that
 * URL belongs, and the code after it swaps the marker for the deployment constant. The result is
 * returned as a string; nothing is written to disk here.
 */
#include "internal/config/template.h"

#include "internal/config/deployment.h"

namespace viza::config {

// Builds a fresh string on every call and keeps no state. The worker count of 8 and the buffer
// size of 100 are repeated as fallbacks in App::NewAppWithConfig, so a change to either belongs in
// both places.
std::string TemplateText() {
  // The raw string begins right after the parenthesis, so the text has no blank first line. It
  // ends at the first closing parenthesis followed directly by a double quote, so that pair must
  // not appear in the text.
  std::string t = R"(# Brisko Viza Configuration
# Auto-generated on first run

[app]
# Unique device identifier (auto-generated ULID)
device_id = ""

# Log level: debug, info, warn, error
log_level = "info"

# Data directory (empty = platform default)
data_dir = ""

[ui]
# UI theme: light, dark
theme = "light"

[events]
# Event bus worker pool size
workers = 8

# Event queue buffer size
buffer_size = 100

[print]
# Number of concurrent print spooler workers
spooler_workers = 2

# Maximum retry attempts before marking a job as failed
max_retries = 20

# Base delay in seconds for exponential backoff
retry_base_seconds = 2

# Default currency for label pricing
default_currency = "NGN"

# Default logo file path (empty = no logo)
default_logo = ""

# Default label layout: column, side-by-side
default_layout = "column"

[telemetry]
# Sentry DSN for crash reporting (empty = disabled)
dsn = ""

# Environment tag: production, development
environment = "production"

# Error sample rate: 0.0 to 1.0 (1.0 = send all errors)
sample_rate = 1.0

[incoming_orders]
# Master toggle for incoming order monitoring
enabled = true

# Play a sound when new orders arrive
sound_enabled = true

# Custom sound file path (empty = built-in chime). Supports .wav and .mp3
sound_file_path = ""

# Show OS notifications for new orders
notification_enabled = true

# Polling interval in seconds (min 5, max 60)
poll_interval_seconds = 10

# Per-channel custom sounds (empty = use default sound above)
sound_brisko_menu = ""
sound_marketplace = ""
sound_chowdeck = ""
sound_chat = ""
sound_custom_channel = ""

[checkout]
# Show a dine-in / takeaway picker on the cart while a station is configured.
# The chosen value prints on customer receipts and station prep tickets.
service_type_enabled = true

[scale]
# Use the connected weighing scale.
# false makes every weight read fail as "not configured".
enabled = false

# Scale protocol: "nci_7800" or "mock".
# The mock reports weights typed in through the local API's manual-weight route,
# for testing without a scale.
protocol = "mock"

# Serial port name, such as COM3 or /dev/ttyUSB0 (empty = no port)
port = ""

# Baud rate. NCI 7800 default is 9600.
baud = 9600

# Grams subtracted from every reading before it is passed on
tare_offset_grams = 0

# Unit of measure override (usually empty: the scale reports its own unit)
unit_override = ""

[analytics]
# First-party product analytics: events are queued on disk and sent to the
# ingest endpoint below.
# false disables all capture, with no disk and no network use.
enabled = true

# Ingest endpoint base URL. Events POST to {ingest_url}/v1/events.
ingest_url = "@INGEST_URL@"

# Publishable write key sent in the X-Brisko-Write-Key header.
# Empty uses the key built into this version, which is the normal setting and
# lets an update rotate the key.
# Set it only to override the built-in key.
# To turn analytics off use enabled = false instead.
write_key = ""

[stripe_terminal]
# The in-person card reader. Only the paired reader's identifiers are kept here,
# so that the platform's web pages on this PC can select it.
# No card-reader keys are held: pairing goes through the Talvo backend and card
# data never reaches this program.
reader_id = ""

# Human-readable reader label shown on the pairing screen
reader_label = ""

# Card reader location the reader is registered to
location_id = ""

# Store the reader was paired under
store_id = ""
)";
  // Must match the marker in the literal character for character: otherwise find returns npos and
  // replace throws std::out_of_range.
  const std::string marker = "@INGEST_URL@";
  // Replaces the first occurrence, 12 characters long, and leaves the quotes around it. The URL
  // goes in unescaped, so it must be valid inside a quoted value.
  t.replace(t.find(marker), marker.size(), kAnalyticsIngestURL);
  return t;
}

}  // namespace viza::config
