// A small baseline JPEG writer for tests: it writes given quantised coefficients (no forward
// transform), so that tests control every value the decoder meets, and it can damage its
// output in chosen ways.
#ifndef OVALIN_PLUGINS_PIC_SCAN_TESTS_JPEG_TEST_WRITER_H_
#define OVALIN_PLUGINS_PIC_SCAN_TESTS_JPEG_TEST_WRITER_H_

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace jpegtest {

using Block = std::array<int32_t, 64>;  // natural order; [0] is the DC value itself

struct Component {
  uint8_t id = 1;
  uint8_t h = 1;
  uint8_t v = 1;
  uint8_t tq = 0;
  uint8_t td = 0;
  uint8_t ta = 0;
};

enum class Tables {
  kStandard,  // the typical tables of ITU T.81 Annex K: DC sizes to 11, AC sizes to 10
  kWide,      // every DC size 0 .. 16 (5-bit codes) and every AC run/size (8-bit codes)
};

struct Picture {
  uint16_t width = 8;
  uint16_t height = 8;
  uint8_t precision = 8;
  std::vector<Component> components = {Component{}};
  std::array<std::array<uint16_t, 64>, 4> quant{};  // natural order
  std::array<bool, 4> quant16{};
  uint16_t restart_interval = 0;
  Tables tables = Tables::kStandard;
  bool jfif = true;
  std::string comment;  // written as COM when not empty
  std::vector<uint8_t> before_soi;
  // In decoding order: per MCU, per component, its V x H blocks row by row.
  std::vector<Block> blocks;
};

// MCU geometry of a picture, as the decoder computes it.
int McuColumns(const Picture& p);
int McuRows(const Picture& p);
int BlocksPerMcu(const Picture& p);
int MaxH(const Picture& p);
int MaxV(const Picture& p);

// The file: SOI, APP0, COM, DQT, DHT, SOF0, DRI, SOS, the scan, EOI.
std::vector<uint8_t> Write(const Picture& p);
// The same, plus where the scan data starts and ends (before EOI) in the file.
std::vector<uint8_t> Write(const Picture& p, size_t* scan_start, size_t* scan_end);

// A picture with random coefficients: mostly small and sparse like a photograph, with
// occasional extremes that the tables allow (size 10/11, or 15/16 with the wide tables).
Picture RandomPicture(std::mt19937& rng, uint16_t width, uint16_t height,
                      std::vector<Component> components, Tables tables, bool extremes);

// Sampling layouts: 1 component; 3 with 4:4:4, 4:2:2, 4:2:0, 4:1:1 and 2x2 chroma with 1x2 luma.
std::vector<Component> Grey();
std::vector<Component> Colour(int yh, int yv, int ch = 1, int cv = 1);

// Typical quantisation tables (8-bit): luminance and chrominance of T.81 K.1 / K.2.
std::array<uint16_t, 64> LuminanceTable();
std::array<uint16_t, 64> ChrominanceTable();

}  // namespace jpegtest

#endif  // OVALIN_PLUGINS_PIC_SCAN_TESTS_JPEG_TEST_WRITER_H_
