/*
 * Copies the migration files embedded in the binary into name and text pairs, in the embedded
 * set's own order.
 */
#include "embed/viza_store_migrations.h"
#include "internal/store/store.h"

namespace viza::store {

std::vector<MigrationFile> EmbeddedMigrations() {
  std::vector<MigrationFile> files;
  for (const base::EmbeddedFile& f : embedded::Files().Files()) {
    files.push_back(MigrationFile{std::string(f.name), f.Text()});
  }
  return files;
}

}  // namespace viza::store
