// vff: the reference host of the media library. Parses the command line, routes the logs and
// turns every failure into one line on stderr with a non-zero exit status.
#include <iostream>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "Composition.h"
#include "Error.h"
#include "Interrupt.h"
#include "Logging.h"

// CLI11 binds each option to a local variable by reference, so these variables must outlive the
// parse. The order is fixed: declare the options, parse, set up logs and interrupts, then run the
// one chosen command, whose return value becomes the exit status.
int main(int argc, char** argv) {
    CLI::App app{"vff: probe, export, remux and demo with the FFmpeg back end"};
    // Exactly one subcommand must be given, so just one of the branches at the end runs.
    app.require_subcommand(1);
    bool verbose = false;
    vff::RunOptions run;
    app.add_flag("--verbose", verbose, "print the library's log on stderr");
    app.add_flag("-q,--quiet", run.quiet, "no progress output");
    app.add_flag("-y,--overwrite", run.overwrite, "replace output files that exist (refused otherwise)");

    bool json = false;
    std::vector<std::string> inputs;
    CLI::App* probe = app.add_subcommand("probe", "describe the streams of files or http(s) locations");
    // Bound to a vector, so the positional takes one location or several; none at all is a parse
    // error.
    probe->add_option("INPUT", inputs, "local file or http(s) location")->required();
    probe->add_flag("--json", json, "print JSON for machines");

    vff::ExportRequest exportRequest;
    // Kept as text during the parse and converted later inside the try block, so that an error
    // from ParseQuality is printed like other failures. planQuality and slurmQuality work the same
    // way.
    std::string quality;
    CLI::App* exporter = app.add_subcommand("export", "export a composition file");
    exporter->add_option("COMPOSITION", exportRequest.composition, "composition JSON file")->required();
    exporter->add_option("-o,--output", exportRequest.output, "output file (overrides output.path)");
    exporter->add_option("--quality", quality, "low, medium, high or best (overrides output.quality)");
    exporter->add_option("--frames", exportRequest.part.frames, "with --video-only: output frames A:B only");
    exporter->add_flag("--video-only", exportRequest.part.videoOnly, "write the video alone");
    exporter->add_flag("--audio-only", exportRequest.part.audioOnly, "write the whole audio alone");
    // The value may be left out: a bare --jobs leaves the string empty, and the code after the
    // parse tells that from an absent option by its count.
    exporter->add_option("--jobs", exportRequest.jobs, "segmented export with N workers at once (or auto)")
        ->expected(0, 1);
    exporter->add_option("--segments", exportRequest.segments, "with --jobs: the number of segments");
    exporter->add_option("--threads", exportRequest.threads, "processors the decoders and encoders may use")
        ->check(CLI::NonNegativeNumber);

    vff::PlanRequest planRequest;
    std::string planQuality;
    CLI::App* plan = app.add_subcommand("plan", "split an export into key-frame segments for separate jobs");
    plan->add_option("COMPOSITION", planRequest.composition, "composition JSON file")->required();
    plan->add_option("--segments", planRequest.segments, "number of segments")->required();
    plan->add_option("-o,--output", planRequest.plan, "plan file (default: printed)");
    plan->add_option("--quality", planQuality, "low, medium, high or best (overrides output.quality)");

    vff::JoinRequest joinRequest;
    CLI::App* join = app.add_subcommand("join", "join a plan's segments and audio without re-encoding");
    join->add_option("PLAN", joinRequest.plan, "plan file")->required();
    join->add_option("-o,--output", joinRequest.output, "output file (default: the composition's)");

    vff::SlurmRequest slurmRequest;
    std::string slurmQuality;
    CLI::App* slurm = app.add_subcommand("slurm", "write (and submit) Slurm jobs of a segmented export");
    slurm->add_option("COMPOSITION", slurmRequest.composition, "composition JSON file")->required();
    slurm->add_option("--segments", slurmRequest.segments, "number of segments")->required();
    slurm->add_option("--partition", slurmRequest.partition, "Slurm partition of every job");
    slurm->add_flag("--submit", slurmRequest.submit, "submit through sbatch and print the job ids");
    slurm->add_option("-o,--output", slurmRequest.output, "joined output file (overrides output.path)");
    slurm->add_option("--folder", slurmRequest.folder, "folder of the plan, scripts, segments and logs");
    slurm->add_option("--vff", slurmRequest.vff, "path of vff on the nodes (default: this one)");
    slurm->add_option("--quality", slurmQuality, "low, medium, high or best (overrides output.quality)");
    // The range check refuses 65 or -1 during the parse, before a command starts. Without the
    // option, decoderThreads keeps the value it was declared with.
    exporter->add_option("--decoder-threads", exportRequest.decoderThreads,
                         "threads of each video decoder (0: one per processor; default: chosen by vff)")
        ->check(CLI::Range(0, 64));
    exporter->add_option("--encoder-threads", exportRequest.encoderThreads,
                         "threads of the H.264 encoder (0: one per processor; default: chosen by vff)")
        ->check(CLI::Range(0, 64));

    vff::RemuxRequest remuxRequest;
    CLI::App* remux = app.add_subcommand("remux", "copy every stream of a file into another container");
    remux->add_option("INPUT", remuxRequest.input, "input file")->required();
    remux->add_option("-o,--output", remuxRequest.output, "output file")->required();
    remux->add_flag("--no-audio", remuxRequest.noAudio, "leave the audio streams out");
    remux->add_flag("--no-subtitles", remuxRequest.noSubtitles, "leave the subtitle streams out");
    remux->add_flag("--no-data", remuxRequest.noData, "leave data streams and attachments out");

    std::string demoOutput = "vff-demo.mp4";
    CLI::App* demo = app.add_subcommand("demo", "make two synthetic clips and export a composition of them");
    // capture_default_str records the variable's present value for the help text, so demoOutput
    // has to be set before this call.
    demo->add_option("-o,--output", demoOutput, "output file")->capture_default_str();

    // Lets a subcommand hand options it does not know to the main app, so --verbose, -q and -y
    // also work after the subcommand's name, as in vff remux a.mkv -o b.mp4 -y.
    for (CLI::App* command : {probe, exporter, remux, demo, plan, join, slurm}) command->fallthrough();

    try {
        app.parse(argc, argv);
    } catch (CLI::ParseError const& error) {
        // exit prints the message or the requested help and gives the status: 0 for --help,
        // non-zero for a wrong command line.
        return app.exit(error);
    }

    // Has to follow the parse, which sets verbose, and precede the commands, since the log
    // callback reads that flag without a lock.
    vff::RouteLogs(verbose);
    vff::CatchInterrupts();
    vff::StopWithParent();
    try {
        if (*probe) return vff::Probe(inputs, json, std::cout);
        if (*exporter) {
            // An empty string means that the option was not given, and the request's quality stays
            // as declared.
            if (!quality.empty()) exportRequest.quality = vff::ParseQuality(quality, "--quality");
            // Turns a bare --jobs into auto. Without the option the count is 0 and jobs stays
            // empty; --jobs 4 keeps its 4.
            if (exporter->count("--jobs") && exportRequest.jobs.empty()) exportRequest.jobs = "auto";
            return vff::Export(exportRequest, run, std::cout);
        }
        if (*plan) {
            if (!planQuality.empty()) planRequest.quality = vff::ParseQuality(planQuality, "--quality");
            return vff::Plan(planRequest, std::cout);
        }
        if (*join) return vff::Join(joinRequest, run, std::cout);
        if (*slurm) {
            if (!slurmQuality.empty()) slurmRequest.quality = vff::ParseQuality(slurmQuality, "--quality");
            return vff::Slurm(slurmRequest, std::cout);
        }
        if (*remux) return vff::Remux(remuxRequest, run, std::cout);
        if (*demo) return vff::Demo(demoOutput, run, std::cout);
    } catch (vff::Error const& error) {
        // Handlers are tried in order, so an Error's text is printed as it stands and other
        // exceptions go through MessageOf below.
        std::cerr << "vff: " << error.what() << "\n";
    } catch (std::exception const& error) {
        std::cerr << "vff: " << vff::MessageOf(error) << "\n";
    }
    // Reached once a handler has printed its line, since each command's branch returns: a failure
    // caught here ends with status 1.
    return 1;
}
