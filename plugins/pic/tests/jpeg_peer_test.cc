// Pictures our encoder writes, read back by a real decoder: djpeg of libjpeg-turbo.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "jpeg_encoder.h"
#include "test_pictures.h"
#include "test_support/files.h"

// Encodes several generated test pictures with Encode, passes each JPEG to the djpeg program in a
// child process, and checks that djpeg exits with status zero, prints nothing on standard error,
// reports the source size, and returns pixels whose PSNR against the source reaches a per-picture
// floor. Djpeg only reads and writes files in a temporary folder. The environ declared here is
// passed to posix_spawnp, so the child inherits this process's environment, including the PATH
// that djpeg is looked up in.
extern char** environ;

namespace jpegenc {
namespace {

// Result of one djpeg run. exit_code stays -1 when the input could not be written, djpeg could not
// be spawned, or it ended by a signal. rgb stays empty unless the output parsed as a binary PPM
// with maximum value 255.
struct Decoded {
  int exit_code = -1;
  std::string warnings;  // everything djpeg wrote to standard error
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// Runs djpeg on the bytes and reads its PPM output.
Decoded Djpeg(const std::vector<uint8_t>& jpeg) {
  Decoded result;
  const test_support::TempFolder folder("jpeg-peer");
  const std::string in = folder.Child("in.jpg"), out = folder.Child("out.ppm"),
                    err = folder.Child("err.txt");
  // An empty folder path counts as failure. The JPEG bytes go through the text-file helper
  // unchanged, viewed as characters.
  if (folder.path().empty() ||
      !test_support::WriteTextFile(
          in, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()))) {
    result.warnings = "the picture could not be written for djpeg";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, descriptor 2 is opened on a truncated err.txt, so every message djpeg prints
  // lands in a file that is read back below.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const char* argv[] = {"djpeg", "-ppm", "-outfile", out.c_str(), in.c_str(), nullptr};
  pid_t pid = -1;
  // A nonzero rc means no child exists, so there is no pid to wait for and only the hint message
  // is reported.
  const int rc = posix_spawnp(&pid, "djpeg", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int status = 0;
    // Retries the wait whenever a signal interrupts it, so status holds the child's real result.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.warnings = test_support::ReadTextFile(err);
    const std::string ppm = test_support::ReadTextFile(out);
    std::istringstream header(ppm);
    std::string magic;
    int max_value = 0;
    header >> magic >> result.width >> result.height >> max_value;
    // After the maximum value is read, tellg points at the single whitespace byte that ends the
    // header, and one more skips it. For a header of P6, newline, 320 240, newline, 255, newline,
    // tellg gives 14 and the pixels start at byte 15.
    const size_t start = static_cast<size_t>(header.tellg()) + 1;
    if (magic == "P6" && max_value == 255 && ppm.size() >= start) {
      result.rgb.assign(ppm.begin() + static_cast<long>(start), ppm.end());
    }
  } else {
    result.warnings = "djpeg could not be started (Debian package libjpeg-turbo-progs; see scripts/deps)";
  }
  return result;
}

TEST(JpegPeer, DjpegReadsOurFilesWithoutWarningsAndCloseToTheSource) {
  struct Case {
    pictest::Picture picture;
    double min_psnr;  // dB
  };
  const Case cases[] = {
      {pictest::Photo(320, 240), 31.0},
      {pictest::Photo(17, 17, 3), 22.0},
      {pictest::Gradient(97, 61), 38.0},
      {pictest::Uniform(1, 1, 200, 30, 90), 38.0},
      {pictest::Checkerboard(64, 48), 29.0},
      // Noise: chroma is taken from one pixel of four, so only validity is checked.
      {pictest::Noise(2, 4096, 8), 0.0},
      {pictest::Noise(99, 77, 9), 0.0},
  };
  for (const Case& c : cases) {
    const pictest::Picture& p = c.picture;
    EncodeParams params;
    // The comment makes djpeg also read a comment segment; any complaint about it would show up in
    // warnings.
    params.comment = "this is test data";
    std::vector<uint8_t> jpeg;
    ASSERT_EQ(Encode(p.r.data(), p.g.data(), p.b.data(), p.width, p.height, params, &jpeg), kOk) << p.name;
    const Decoded decoded = Djpeg(jpeg);
    ASSERT_EQ(decoded.exit_code, 0) << p.name << ": " << decoded.warnings;
    EXPECT_EQ(decoded.warnings, "") << p.name;
    ASSERT_EQ(decoded.width, p.width) << p.name;
    ASSERT_EQ(decoded.height, p.height) << p.name;
    // Checked before PSNR, so Psnr only ever gets three bytes per source pixel.
    ASSERT_EQ(decoded.rgb.size(), p.r.size() * 3) << p.name;
    EXPECT_GE(pictest::Psnr(p, decoded.rgb), c.min_psnr) << p.name;
  }
}

}  // namespace
}  // namespace jpegenc
