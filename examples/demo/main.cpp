// quor_demo: runs the demo scenes through the library's frame sequence and
// draws pictures of them. Uses only the public header and QuorHost.h.
#include "Renderer.h"
#include "Scenes.h"

#include "QuorHost.h"

#include <cairo.h>
#if defined(QUOR_DEMO_FONTCONFIG)
#include <fontconfig/fontconfig.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace
{
// 240 frames at 60 frames per second simulate four seconds.
constexpr int kDefaultFrames = 240;
constexpr int kMaxFrames = 100000;
// Must stay at least 2, because RunScene divides by kStripCells - 1 to spread the snapshots evenly
// from the initial state to the last frame.
constexpr int kStripCells = 6;

struct Options
{
    // Run in this order. Left empty while parsing to mean "none chosen"; ParseOptions then fills
    // in every scene.
    std::vector<std::string> scenes;
    int frames = kDefaultFrames;
    std::string out = "demo-output";
    bool profile = false;
};

void PrintUsage(std::FILE* to)
{
    // The scene names are spelled out here and again in the unknown-scene message in ParseOptions,
    // while the check itself uses Demo::SceneNames(), so a new scene needs all three changed.
    std::fprintf(
        to,
        "Usage: quor_demo [--scene NAME]... [--frames N] [--out DIR] [--profile] [--help]\n"
        "Runs Quor demo scenes through the frame sequence a host drives and draws pictures of them.\n"
        "\n"
        "  --scene NAME  run only this scene (may be given more than once): cloth, ropes, flag, balloon,\n"
        "                pour, drape, softcubes, hair, cape, dambreak, twofluids, terrain, tear, garment\n"
        "  --frames N    frames per scene, at 60 frames per second (default %d)\n"
        "  --out DIR     directory for the pictures (default demo-output)\n"
        "  --profile     print the profiler's busiest samples of each scene's last frame\n"
        "  --help        show this help and exit\n"
        "\n"
        "Each scene writes DIR/NAME.png (its last frame) and DIR/NAME-strip.png (frames over time).\n",
        kDefaultFrames);
}

// Returns 0 to run, 1 to exit successfully (help), 2 on a usage error.
int ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string argument = argv[i];
        std::string value;
        bool hasValue = false;
        // Splits at the first '=' only, so "--out=a=b" gives "--out" and "a=b". Arguments without
        // a leading "--" stay whole.
        const std::size_t equals = argument.find('=');
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos)
        {
            value = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
            hasValue = true;
        }
        // Accepts both "--frames=60" and "--frames 60". In the second form it advances the loop's
        // own i, so the value is not parsed again as an argument. Call it at most once per
        // argument, and only for options that take a value.
        auto takeValue = [&]()
        {
            if (hasValue)
                return true;
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "quor_demo: %s needs a value (try --help)\n", argument.c_str());
                return false;
            }
            value = argv[++i];
            return true;
        };

        if (argument == "--help" || argument == "-h")
        {
            PrintUsage(stdout);
            return 1;
        }
        if (argument == "--profile")
            options.profile = true;
        else if (argument == "--scene")
        {
            if (!takeValue())
                return 2;
            const auto& names = Demo::SceneNames();
            if (std::find(names.begin(), names.end(), value) == names.end())
            {
                std::fprintf(stderr,
                             "quor_demo: unknown scene '%s' (scenes: cloth, ropes, flag, balloon, pour, "
                             "drape, softcubes, hair, cape, dambreak, twofluids, terrain, tear, garment)\n",
                             value.c_str());
                return 2;
            }
            // A repeated name is dropped, since its second run would overwrite the pictures of the
            // first.
            if (std::find(options.scenes.begin(), options.scenes.end(), value) == options.scenes.end())
                options.scenes.push_back(value);
        }
        else if (argument == "--frames")
        {
            if (!takeValue())
                return 2;
            char* end = nullptr;
            // strtol sets errno on overflow but never clears it, so a stale value would reject a
            // good number.
            errno = 0;
            const long frames = std::strtol(value.c_str(), &end, 10);
            // The empty check is needed because strtol stops at once on "", where *end is already
            // '\0'. Text such as "12x" fails on *end. The range is tested while the value is still
            // a long, so the cast to int below cannot lose anything. The lower bound of 1 also
            // protects RunScene's division by the frame count.
            if (value.empty() || *end != '\0' || errno != 0 || frames < 1 || frames > kMaxFrames)
            {
                std::fprintf(stderr, "quor_demo: --frames needs a whole number from 1 to %d, not '%s'\n",
                             kMaxFrames, value.c_str());
                return 2;
            }
            options.frames = static_cast<int>(frames);
        }
        else if (argument == "--out")
        {
            if (!takeValue())
                return 2;
            if (value.empty())
            {
                std::fprintf(stderr, "quor_demo: --out needs a directory name\n");
                return 2;
            }
            options.out = value;
        }
        else
        {
            // Prints argv[i] rather than argument, so the user sees the text as typed, including
            // any "=value" part.
            std::fprintf(stderr, "quor_demo: unknown argument '%s' (try --help)\n", argv[i]);
            return 2;
        }
    }
    if (options.scenes.empty())
        options.scenes = Demo::SceneNames();
    return 0;
}

// Totals of the samples recorded during one frame, busiest first.
void PrintProfile()
{
    const int count = GetProfilingInfoCount();
    std::vector<ProfileInfo> samples(static_cast<std::size_t>(count));
    if (count > 0)
        GetProfilingInfo(samples.data(), count);
    struct Total
    {
        double microseconds = 0;
        int calls = 0;
    };
    std::map<std::string, Total> totals;
    for (const ProfileInfo& sample : samples)
    {
        // Bounding the length by the size of the field keeps the read inside it even if a long
        // name fills it with no terminator.
        const std::string name(sample.name, strnlen(sample.name, sizeof sample.name));
        Total& total = totals[name.empty() ? "(unnamed)" : name];
        total.microseconds += sample.end - sample.start;
        ++total.calls;
    }
    // The map is ordered by name, so its entries are copied to a vector that can be sorted by
    // time.
    std::vector<std::pair<std::string, Total>> sorted(totals.begin(), totals.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.microseconds > b.second.microseconds; });
    // Because time is summed over threads, a total can exceed the duration of the frame itself.
    std::printf("  profile of the last frame (%d samples, summed over threads):\n", count);
    std::printf("    %-24s %8s %10s\n", "sample", "calls", "total ms");
    for (std::size_t k = 0; k < std::min<std::size_t>(sorted.size(), 10); ++k)
        std::printf("    %-24s %8d %10.3f\n", sorted[k].first.c_str(), sorted[k].second.calls,
                    sorted[k].second.microseconds / 1000.0);
}

// Runs one scene, prints its table, writes its pictures. False if a picture failed.
bool RunScene(const std::string& name, const Options& options)
{
    // MakeScene returns null for unknown names; every name here comes from SceneNames() or was
    // checked against it by ParseOptions.
    std::unique_ptr<Demo::Scene> scene = Demo::MakeScene(name);
    QuorHost::FrameDriver& driver = scene->Driver();
    const int frames = options.frames;
    const bool interactive = isatty(STDERR_FILENO) != 0;

    // Frames after which the strip takes a snapshot (0 = the initial state).
    std::vector<int> snapshotAt;
    // With 240 frames this gives 0, 48, 96, 144, 192 and 240. With 2 frames it gives 0, 0, 0, 1,
    // 1, 2, so entries may repeat but never decrease.
    for (int k = 0; k < kStripCells; ++k)
        snapshotAt.push_back(static_cast<int>(static_cast<long>(frames) * k / (kStripCells - 1)));
    std::vector<Demo::Drawing> snapshots;
    std::vector<std::string> captions;
    auto snapshot = [&](int done)
    {
        // The number of snapshots taken so far is the index of the next one due. A loop rather
        // than an if, so that repeated entries in a short run each get their cell; this relies on
        // being called with every frame count in rising order.
        while (snapshots.size() < snapshotAt.size() && snapshotAt[snapshots.size()] == done)
        {
            snapshots.push_back(scene->Draw());
            char caption[32];
            std::snprintf(caption, sizeof caption, "t = %.2f s", done * driver.FrameTime());
            const std::string status = scene->Status();
            captions.push_back(status.empty() ? caption : caption + (", " + status));
        }
    };
    snapshot(0);

    double totalMs = 0;
    for (int frame = 0; frame < frames; ++frame)
    {
        scene->BeforeFrame(frame, frames, frame * driver.FrameTime());
        const bool profileThisFrame = options.profile && frame == frames - 1;
        if (profileThisFrame)
        {
            // Clearing just before the last frame discards earlier samples. Recording covers
            // Advance() alone, leaving out the scene's BeforeFrame and AfterFrame work, and the
            // samples are kept until PrintProfile reads them.
            ClearProfiler();
            EnableProfiler(true);
        }
        driver.Advance();
        if (profileThisFrame)
            EnableProfiler(false);
        scene->AfterFrame(frame, frames, (frame + 1) * driver.FrameTime());
        totalMs += driver.LastFrameMs();
        // Taken after AfterFrame, so the cell includes whatever the scene changed there.
        snapshot(frame + 1);
        // A terminal gets every frame; redirected output gets about ten updates plus the last.
        // std::max avoids a modulo by zero below 10 frames.
        if (interactive || (frame + 1) % std::max(1, frames / 10) == 0 || frame + 1 == frames)
        {
            std::fprintf(stderr, "\r%-8s frame %5d/%d  %7.2f ms/frame", name.c_str(), frame + 1, frames,
                         totalMs / (frame + 1));
            std::fflush(stderr);
        }
    }
    // Blanks the progress line so the results table starts on a clean row.
    std::fprintf(stderr, "\r%60s\r", "");
    std::fflush(stderr);

    const QuorHost::Simulation& sim = scene->Sim();
    std::printf("%s: %s\n", scene->Name(), scene->Description());
    std::printf("  %-16s %d\n", "particles", static_cast<int>(sim.Active().size()));
    std::printf("  %-16s %d in %d batches\n", "constraints", sim.ConstraintCount(), sim.BatchCount());
    std::printf("  %-16s %d per frame (dt %.2f ms)\n", "substeps", driver.Substeps(),
                1000.0 * driver.SubstepTime());
    std::printf("  %-16s %.3f (%d frames)\n", "ms per frame", totalMs / frames, frames);
    std::printf("  %-16s %s\n", "max stretch", scene->MaxStretch().c_str());
    std::printf("  %-16s %.4g J\n", "kinetic energy",
                QuorHost::KineticEnergy(sim.GetParticles(), sim.Active()));

    const Demo::View view = scene->GetView();
    const std::string picture = options.out + "/" + name + ".png";
    const std::string strip = options.out + "/" + name + "-strip.png";
    char title[160];
    // snprintf cuts a long title to fit the buffer; the status is appended afterwards as a
    // std::string and is not cut.
    std::snprintf(title, sizeof title, "%s: %s, t = %.2f s", scene->Name(), scene->Description(),
                  frames * driver.FrameTime());
    const std::string status = scene->Status();
    bool ok =
        Demo::WritePicture(picture, scene->Draw(), view, status.empty() ? title : title + (", " + status));
    // WriteStrip stands left of && so that the strip is still written when the first picture
    // failed.
    ok = Demo::WriteStrip(strip, snapshots, captions, view, std::string(scene->Name()) + " over time") && ok;
    std::printf("  %-16s %s, %s\n", "pictures", picture.c_str(), strip.c_str());
    if (options.profile)
        PrintProfile();
    std::printf("\n");
    std::fflush(stdout);
    return ok;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    const int parsed = ParseOptions(argc, argv, options);
    if (parsed == 1)
        return 0;
    if (parsed != 0)
        return 2;

    std::error_code error;
    // The error_code overload reports failure without throwing, and an existing directory is not
    // an error. Doing this first makes a bad path fail before any simulation time is spent.
    std::filesystem::create_directories(options.out, error);
    if (error)
    {
        std::fprintf(stderr, "quor_demo: cannot create '%s': %s\n", options.out.c_str(),
                     error.message().c_str());
        return 1;
    }

    std::printf("Quor demo: %d frame%s per scene at 60 Hz, %d hardware threads\n\n", options.frames,
                options.frames == 1 ? "" : "s", GetMaxSystemConcurrency());
    // Progress goes to stderr, so buffered stdout is flushed first to keep the two in order.
    std::fflush(stdout);
    bool ok = true;
    // RunScene comes before && ok, so one failed scene does not stop the rest but still makes the
    // exit code 1.
    for (const std::string& name : options.scenes)
        ok = RunScene(name, options) && ok;
    // Drops cairo's font caches, so a leak checker sees only real leaks.
    cairo_debug_reset_static_data();
#if defined(QUOR_DEMO_FONTCONFIG)
    // Must follow the cairo reset, because cairo's font caches can hold fontconfig objects until
    // then.
    FcFini();
#endif
    return ok ? 0 : 1;
}
