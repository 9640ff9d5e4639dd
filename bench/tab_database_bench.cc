// The tab database file on a real disk, beside SQLite in the same run:
// - adding one item with a 10 KB picture to a tab of 47 items: with the rollback journal (journal,
//   sync, write, sync, remove), and without it (the changed pages written, no sync), against SQLite
//   inserting the same row into a table of 47 rows in its own transaction with a rollback journal
//   (journal_mode=DELETE) and synchronous=FULL;
// - reading every item of a 48-item tab, against SQLite reading the 48 rows.
// The files live in ./tab-bench.tmp (run it from a folder on the disk you care about; a tmpfs
// makes every sync free):
//   build/bench/tab_database_bench [--benchmark_filter=...]
// Both journaled writers are bound by their syncs, so compare them interleaved in one run:
//   --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true
// docs/tab-database.md keeps the figures measured here.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "direct_cryptogram.h"
#include "store/qb7_tab_file.h"

namespace {

constexpr int kItems = 47;
constexpr uint32_t kPicture = 10 * 1024;

using Cipher = cryptogram::DirectCryptogram;

std::string Folder() {
  const std::string folder = "tab-bench.tmp";
  std::filesystem::create_directories(folder);
  return folder;
}

std::vector<uint8_t> Picture(int seed) {
  std::vector<uint8_t> bytes(kPicture);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

std::string Link(int n) { return "http://example.com/items/" + std::to_string(n) + ".jpg"; }

CQB7Obj Item(int n, const std::vector<uint8_t>& picture) {
  CQB7Obj item;
  item.Init(Link(n).c_str(), "http://example.com/page.html", CQB7Obj::kNew);
  item.SetMask(kQB7ObjAll);
  item.SetTitle("Weather");
  item.SetRegisterTime(1700000000);
  item.SetPicture(picture.data(), static_cast<uint32_t>(picture.size()));
  return item;
}

// A tab of `count` items at a fresh path.
void MakeTab(Cipher* cipher, const std::string& path, int count) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  CQB7TabFile tab(cipher, CDividePartJournalFile::Mode::kDirect);
  tab.set_lock_scope(CQB7TabFile::LockScope::kProcess);
  if (tab.Create(path, "C1", "", 100, 100) != kQB7TabOk) std::abort();
  tab.BeginChange();
  for (int i = 0; i < count; ++i) {
    CQB7Obj item = Item(i, Picture(i));
    if (tab.AddItem(&item) != i) std::abort();
  }
  if (tab.EndChange(true) != kQB7TabOk) std::abort();
}

void BM_TabAddItem(benchmark::State& state, CDividePartJournalFile::Mode mode) {
  Cipher cipher;
  const std::string path = Folder() + "/add.qbf";
  MakeTab(&cipher, path, kItems);
  CQB7TabFile tab(&cipher, mode);
  tab.set_lock_scope(CQB7TabFile::LockScope::kProcess);
  if (tab.Open(path) != kQB7TabOk) std::abort();
  const std::vector<uint8_t> picture = Picture(99);
  int n = 1000;
  for (auto _ : state) {
    CQB7Obj item = Item(n++, picture);
    if (tab.AddItem(&item) != kItems) std::abort();
    state.PauseTiming();
    if (tab.RemoveItem(kItems) != kQB7TabOk) std::abort();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_TabAddItem, journal, CDividePartJournalFile::Mode::kJournal)->UseRealTime();
BENCHMARK_CAPTURE(BM_TabAddItem, no_journal_no_sync, CDividePartJournalFile::Mode::kDirect)->UseRealTime();

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

sqlite3* MakeSqlite(const std::string& path, int count) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;");
  Exec(db,
       "CREATE TABLE items (path TEXT PRIMARY KEY, page TEXT, title TEXT, last_time INTEGER, "
       "register_time INTEGER, update_span INTEGER, status INTEGER, flag INTEGER, picture BLOB)");
  Exec(db, "BEGIN");
  for (int i = 0; i < count; ++i) {
    const std::vector<uint8_t> picture = Picture(i);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO items VALUES (?, 'http://example.com/page.html', 'Weather', "
                           "-1, 1700000000, 0, 1, 0, ?)", -1, &insert, nullptr);
    sqlite3_bind_text(insert, 1, Link(i).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, picture.data(), static_cast<int>(picture.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_finalize(insert);
  }
  Exec(db, "COMMIT");
  return db;
}

void BM_SqliteInsert(benchmark::State& state) {
  sqlite3* db = MakeSqlite(Folder() + "/add.sqlite", kItems);
  const std::vector<uint8_t> picture = Picture(99);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO items VALUES (?, 'http://example.com/page.html', 'Weather', "
                         "-1, 1700000000, 0, 1, 0, ?)", -1, &insert, nullptr);
  sqlite3_stmt* remove = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM items WHERE path = ?", -1, &remove, nullptr);
  int n = 1000;
  for (auto _ : state) {
    const std::string link = Link(n++);
    sqlite3_bind_text(insert, 1, link.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, picture.data(), static_cast<int>(picture.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
    state.PauseTiming();
    sqlite3_bind_text(remove, 1, link.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(remove) != SQLITE_DONE) std::abort();
    sqlite3_reset(remove);
    state.ResumeTiming();
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(remove);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteInsert)->UseRealTime();

void BM_TabReadAll(benchmark::State& state) {
  Cipher cipher;
  const std::string path = Folder() + "/read.qbf";
  MakeTab(&cipher, path, kItems + 1);
  CQB7TabFile tab(&cipher);
  tab.set_lock_scope(CQB7TabFile::LockScope::kProcess);
  if (tab.Open(path) != kQB7TabOk) std::abort();
  for (auto _ : state) {
    std::vector<CQB7Obj> items;
    if (tab.ReadAllItems(&items) != kItems + 1) std::abort();
    benchmark::DoNotOptimize(items.data());
  }
}
BENCHMARK(BM_TabReadAll)->Unit(benchmark::kMillisecond);

void BM_SqliteReadAll(benchmark::State& state) {
  sqlite3* db = MakeSqlite(Folder() + "/read.sqlite", kItems + 1);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM items", -1, &select, nullptr);
  for (auto _ : state) {
    int rows = 0;
    size_t bytes = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      ++rows;
      bytes += static_cast<size_t>(sqlite3_column_bytes(select, 8));
    }
    sqlite3_reset(select);
    if (rows != kItems + 1) std::abort();
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteReadAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
