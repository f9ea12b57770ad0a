// The runner: the scratch folder, the builds, and each call in a child
// process of its own. A call runs in a new folder holding only the image,
// its standard output, its standard error and the driver's answers
// (descriptor 3) in files there, in a process group of its own, with no
// core file, a limit of CPU time, of address space, of file size and of
// new processes, and a wall-clock limit after which its group is killed:
// whatever an implementation does, it ends, and the kit reads back what it
// left.
#include "runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

// Turns an implementation's sources into programs and runs single calls on them or on vdisk's own
// library, handing back what each child left in files. build() compiles the inputs, sorts the
// objects by whether they define main, links them, and keeps the programs' paths in the Runner,
// where run() finds them; so build() comes before a run of the implementation, and
// find_our_programs() before a run of vdisk's own programs. Compilers and calls alike go through
// start(), which forks, lets enter() prepare the child and leaves the end to wait_for(). That wait
// needs SIGCHLD blocked, which the constructor does.
extern "C" int vdisk_conform_driver(int argc, char** argv);
extern const char kConformDriverSource[];

namespace conform {

namespace {

// The soft limit; enter() sets the hard one a second higher, so a child that spins gets SIGXCPU at
// 2 seconds and, should it ignore that, SIGKILL at 3. A child that sleeps uses no CPU time and is
// ended by kCallSeconds instead.
constexpr rlim_t kCpuSeconds = 2;
constexpr int kCallSeconds = 5;
constexpr int kBuildSeconds = 300;
// 4 MiB for each file a child writes, not for their sum; a write that would start beyond it raises
// SIGXFSZ.
constexpr rlim_t kFileBytes = rlim_t{4} << 20;
constexpr rlim_t kAddressBytes = rlim_t{1} << 30;
// What the kit reads back of an output: a call that prints more is cut.
constexpr std::size_t kReadLimit = std::size_t{1} << 20;

// Writes may be partial, so the loop moves on by what each one took. False leaves whatever was
// written so far in the file; a size of 0 makes an empty file.
bool save(const std::string& path, const void* data, std::size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      close(fd);
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  // An error of a delayed write may show only here, so the result of close counts as well.
  return close(fd) == 0;
}

// nullopt means that the file could not be opened, which differs from an empty file. O_NOFOLLOW
// makes a symbolic link left in place of the file count as absent, so that nothing outside the
// folder is read through it.
std::optional<Bytes> load(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return std::nullopt;
  }
  Bytes bytes;
  unsigned char buffer[65536];
  // The limit is tested before each read, so the result may pass it by less than one buffer. A
  // read error ends the loop like the end of the file and keeps the bytes already read.
  while (bytes.size() < kReadLimit) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  close(fd);
  return bytes;
}

// An absent file and an empty one both give "".
std::string text_of(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Returns 0 even when the removal failed, since any other value would stop nftw and leave the rest
// of the tree.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  (void)remove(path);
  return 0;
}

// FTW_DEPTH visits a folder after its contents, as a folder must be empty to be removed. FTW_PHYS
// does not follow symbolic links, so a link that a call left is removed and its target is not.
void remove_tree(const std::string& path) {
  (void)nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void set_limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  (void)setrlimit(resource, &limit);
}

// How a child starts: where, with which files as its descriptors, and
// whether under the limits of a call.
struct Child {
  std::string folder;  // "" for the kit's own working folder
  std::string out;
  std::string err;      // "" for standard error into `out`
  std::string answers;  // descriptor 3, or ""
  bool limited = false;
  // Has an effect only when `limited` is set too.
  bool address_limit = false;
  int seconds = kCallSeconds;
};

struct Ended {
  // The raw word from waitpid, to be read with WIFEXITED, WIFSIGNALED and the like; it is not an
  // exit code.
  int status = 0;
  bool timed_out = false;
};

// Runs in the child, where a failure can be told only by the exit status: 127, as when a program
// cannot be executed. If open already returned `target`, closing it would undo the redirection,
// hence the test.
void redirect(const std::string& path, int target, int flags) {
  const int fd = open(path.c_str(), flags, 0644);
  if (fd < 0 || dup2(fd, target) < 0) {
    _exit(127);
  }
  if (fd != target) {
    close(fd);
  }
}

// In the child, before it runs anything.
void enter(const Child& child, const sigset_t& mask) {
  (void)setpgid(0, 0);
  (void)sigprocmask(SIG_SETMASK, &mask, nullptr);
  if (!child.folder.empty() && chdir(child.folder.c_str()) != 0) {
    _exit(127);
  }
  // Standard input is at its end from the start, so a child that reads it does not wait for the
  // terminal.
  redirect("/dev/null", 0, O_RDONLY);
  redirect(child.out, 1, O_WRONLY | O_CREAT | O_TRUNC);
  // Duplicating descriptor 1 makes both streams share one file offset, so their lines follow each
  // other in the log; opening the file twice would let them overwrite each other. Descriptor 1
  // must be in place first.
  if (child.err.empty()) {
    (void)dup2(1, 2);
  } else {
    redirect(child.err, 2, O_WRONLY | O_CREAT | O_TRUNC);
  }
  // Without answers, descriptor 3 is closed along with all the higher ones, so the child keeps
  // nothing that the kit had open.
  if (!child.answers.empty()) {
    redirect(child.answers, 3, O_WRONLY | O_CREAT | O_TRUNC);
  }
  (void)close_range(child.answers.empty() ? 3 : 4, ~0U, 0);
  // The limits come after the files are open and bind the program that is executed next, as they
  // survive exec. The ban on core files holds for the build's commands too.
  set_limit(RLIMIT_CORE, 0, 0);
  if (child.limited) {
    set_limit(RLIMIT_CPU, kCpuSeconds, kCpuSeconds + 1);
    set_limit(RLIMIT_FSIZE, kFileBytes, kFileBytes);
    // No process of its own: only a user other than root is held to it.
    set_limit(RLIMIT_NPROC, 0, 0);
    if (child.address_limit) {
      set_limit(RLIMIT_AS, kAddressBytes, kAddressBytes);
    }
  }
}

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// Waits for `pid` for `seconds` of wall-clock time, then kills its group;
// whatever the group left running is killed in any case.
Ended wait_for(pid_t pid, int seconds) {
  Ended ended;
  timespec deadline = now();
  deadline.tv_sec += seconds;
  // With SIGCHLD blocked, a child that ends between waitpid and sigtimedwait leaves the signal
  // pending, and the wait returns at once. A signal left over from an earlier child costs just one
  // more turn of the loop.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  while (true) {
    // WNOHANG keeps the deadline in charge: a child still running gives 0, and the loop goes on to
    // the clock.
    const pid_t done = waitpid(pid, &ended.status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      break;
    }
    const timespec t = now();
    if (t.tv_sec > deadline.tv_sec ||
        (t.tv_sec == deadline.tv_sec && t.tv_nsec >= deadline.tv_nsec)) {
      (void)kill(-pid, SIGKILL);
      (void)kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait may block; it reaps the child, and the status then
      // tells how it ended.
      while (waitpid(pid, &ended.status, 0) < 0 && errno == EINTR) {
      }
      ended.timed_out = true;
      break;
    }
    // Borrows a second when the nanoseconds go negative: from 8 s 700000000 ns to a deadline of 10
    // s 200000000 ns gives 2 s and -500000000 ns, which becomes 1 s and 500000000 ns.
    timespec left{deadline.tv_sec - t.tv_sec, deadline.tv_nsec - t.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_nsec += 1000000000L;
      --left.tv_sec;
    }
    (void)sigtimedwait(&chld, nullptr, &left);
  }
  (void)kill(-pid, SIGKILL);
  return ended;
}

// Runs `argv` as a child; with `reference`, the child calls the driver
// inside this program instead.
Ended start(const Child& child, const std::vector<std::string>& argv, bool reference) {
  // The pointers refer to the strings of `argv` and end with the null that execvp requires.
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    pointers.emplace_back(const_cast<char*>(arg.c_str()));
  }
  pointers.emplace_back(nullptr);
  // An empty mask for the child, which would otherwise inherit the blocked SIGCHLD and keep it
  // across exec.
  sigset_t mask;
  sigemptyset(&mask);
  // Text still in the kit's stdio buffers would be copied by fork, and the reference child's own
  // flush would write it a second time, into the call's output.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    Ended failed;
    // Laid out as waitpid reports an exit with 127, so callers read a failed fork as a command
    // that could not run.
    failed.status = 127 << 8;
    return failed;
  }
  // Both parent and child call setpgid, because either may run first: the group must exist before
  // the parent kills it and before the child executes anything.
  if (pid == 0) {
    enter(child, mask);
    if (reference) {
      const int status = vdisk_conform_driver(static_cast<int>(argv.size()), pointers.data());
      std::fflush(nullptr);
      // _exit skips the exit handlers and static destructors copied from the kit, which belong to
      // the parent; stdio therefore has to be flushed by hand.
      _exit(status);
    }
    execvp(pointers[0], pointers.data());
    _exit(127);
  }
  (void)setpgid(pid, pid);
  return wait_for(pid, child.seconds);
}

// A command of the build, in the kit's working folder, its lines in `log`.
bool build_step(const std::vector<std::string>& argv, const std::string& log, std::string& lines) {
  Child child;
  child.out = log;
  child.seconds = kBuildSeconds;
  const Ended ended = start(child, argv, false);
  // Read even after a failure, since the callers quote these lines in their errors. Each step
  // truncates the log, so they come from this command alone.
  lines = text_of(load(log));
  return !ended.timed_out && WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0;
}

// A dot before the last slash belongs to a folder: "a.b/c" gives "", and "a.b/c.cc" gives ".cc".
std::string extension(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return "";
  }
  return path.substr(dot);
}

enum class Kind { kC, kCxx, kArchive, kObject, kOther };

// Case matters: ".c" is C and ".C" is C++.
Kind kind_of(const std::string& path) {
  const std::string ext = extension(path);
  if (ext == ".c") return Kind::kC;
  if (ext == ".cc" || ext == ".cpp" || ext == ".cxx" || ext == ".C") return Kind::kCxx;
  if (ext == ".a") return Kind::kArchive;
  if (ext == ".o") return Kind::kObject;
  return Kind::kOther;
}

// The last lines of a compiler's output, enough to show the first error.
std::string tail(const std::string& lines, std::size_t count = 30) {
  // Steps back over one newline per turn, the one that ends the text included: with a count of 2,
  // "a\nb\nc\n" gives "c\n". Text with fewer newlines is returned whole.
  std::size_t at = lines.size();
  for (std::size_t n = 0; n < count && at > 0; ++n) {
    at = lines.rfind('\n', at - 1);
    if (at == std::string::npos) {
      return lines;
    }
  }
  return lines.substr(at + 1);
}

// Asks for a regular file that may be executed; a folder has execute permission as well, so access
// alone would accept a folder named catalog.
bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string own_folder() {
  char path[4096];
  // readlink writes no terminator, hence the byte kept free for it.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) {
    return "";
  }
  path[n] = '\0';
  std::string folder(path);
  const std::size_t slash = folder.rfind('/');
  return slash == std::string::npos ? "." : folder.substr(0, slash);
}

Runner::Runner() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vdisk-conform.XXXXXX";
  // mkdtemp puts the name it made into `pattern`. If it fails, scratch_ stays empty and ready() is
  // false.
  if (mkdtemp(pattern.data()) != nullptr) {
    scratch_ = pattern;
    (void)mkdir((scratch_ + "/build").c_str(), 0700);
  }
  // The children are waited for with sigtimedwait.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  (void)sigprocmask(SIG_BLOCK, &chld, nullptr);
}

Runner::~Runner() {
  if (!scratch_.empty()) {
    remove_tree(scratch_);
  }
}

bool Runner::find_our_programs(const std::string& own) {
  for (const char* name : {"spacereport", "catalog"}) {
    std::string& path = std::string(name) == "spacereport" ? our_spacereport_ : our_catalog_;
    // The first candidate that fits wins, so a program beside this one goes before the build
    // tree's.
    for (const std::string& candidate : {own + "/" + name, own + "/../" + name + "/" + name}) {
      if (exists(candidate)) {
        path = candidate;
        break;
      }
    }
  }
  return !our_spacereport_.empty() && !our_catalog_.empty();
}

bool Runner::build(const BuildRequest& request, std::string& error,
                   std::vector<std::string>& notes) {
  const std::string header = request.include_dir + "/vdisk/library.h";
  if (access(header.c_str(), R_OK) != 0) {
    error = header + ": " + std::strerror(errno) + " (--include names the folder of vdisk/)";
    return false;
  }
  // The inputs, a folder standing for its files.
  std::vector<std::string> files;
  for (const std::string& input : request.inputs) {
    struct stat st {};
    if (stat(input.c_str(), &st) != 0) {
      error = input + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::string> inside;
      if (DIR* dir = opendir(input.c_str())) {
        while (const dirent* entry = readdir(dir)) {
          const std::string path = input + "/" + entry->d_name;
          struct stat file {};
          // In a folder, files of other kinds are passed over, whereas one named directly as an
          // input is an error.
          if (kind_of(path) != Kind::kOther && stat(path.c_str(), &file) == 0 &&
              S_ISREG(file.st_mode)) {
            inside.emplace_back(path);
          }
        }
        closedir(dir);
      }
      // readdir gives no fixed order; sorting keeps the order of compiling and linking the same
      // from run to run.
      std::sort(inside.begin(), inside.end());
      if (inside.empty()) {
        error = input + ": no C or C++ source, static library or object in it";
        return false;
      }
      files.insert(files.end(), inside.begin(), inside.end());
    } else if (kind_of(input) == Kind::kOther) {
      error = input +
              ": not a C or C++ source (.c, .cc, .cpp, .cxx), a static library (.a) or "
              "an object (.o)";
      return false;
    } else {
      files.emplace_back(input);
    }
  }
  // An empty variable counts as unset. The value is used whole as the program's name, with no
  // splitting at spaces.
  const char* cc = std::getenv("CC");
  const char* cxx = std::getenv("CXX");
  const std::string c_compiler = cc != nullptr && *cc != '\0' ? cc : "cc";
  const std::string cxx_compiler = cxx != nullptr && *cxx != '\0' ? cxx : "c++";
  const std::string folder = scratch_ + "/build";
  const std::string log = folder + "/log";
  std::string lines;

  std::vector<std::string> objects;  // the library's
  std::vector<std::string> archives;
  std::string spacereport_object;
  std::string catalog_object;
  bool cxx_inside = false;
  int count = 0;
  for (const std::string& file : files) {
    const Kind kind = kind_of(file);
    if (kind == Kind::kArchive) {
      archives.emplace_back(file);
      cxx_inside = true;  // it may hold C++ objects
      continue;
    }
    std::string object = file;
    if (kind == Kind::kC || kind == Kind::kCxx) {
      // Numbered names keep sources with the same file name in different folders from overwriting
      // each other's object.
      object = folder + "/" + std::to_string(++count) + ".o";
      std::vector<std::string> argv{kind == Kind::kC ? c_compiler : cxx_compiler};
      if (kind == Kind::kCxx) {
        argv.emplace_back("-std=gnu++20");
        cxx_inside = true;
      }
      for (const char* arg : {"-c", "-w", "-O1", "-I"}) {
        argv.emplace_back(arg);
      }
      argv.emplace_back(request.include_dir);
      // Includes the header ahead of the source's first line, so its declarations apply even to a
      // source that does not include it.
      argv.emplace_back("-include");
      argv.emplace_back("vdisk/library.h");
      for (const std::string& define : request.defines) {
        argv.emplace_back("-D" + define);
      }
      for (const std::string& include : request.includes) {
        argv.emplace_back("-I" + include);
      }
      argv.emplace_back(file);
      argv.emplace_back("-o");
      argv.emplace_back(object);
      if (!build_step(argv, log, lines)) {
        error = "cannot compile " + file + " against vdisk/library.h:\n" + tail(lines);
        return false;
      }
    }
    // A source with a main of its own is a program.
    if (!build_step({"nm", "-P", "--defined-only", object}, log, lines)) {
      error = "cannot list the symbols of " + file + " (nm):\n" + tail(lines);
      return false;
    }
    // nm -P prints the name first on each line, so the match is tied to the start of a line:
    // "domain T" does not count.
    const bool has_main =
        lines.rfind("main T", 0) == 0 || lines.find("\nmain T") != std::string::npos;
    // An object with a main stays out of `objects`, because every link adds a main object of its
    // own and two definitions would clash.
    if (!has_main) {
      objects.emplace_back(object);
    } else if (file.find("spacereport") != std::string::npos) {
      spacereport_object = object;
    } else if (file.find("catalog") != std::string::npos) {
      catalog_object = object;
    } else {
      notes.emplace_back(file + " defines main and is neither spacereport nor catalog: left out");
    }
  }

  const std::string driver_source = folder + "/driver.c";
  if (!save(driver_source, kConformDriverSource, std::strlen(kConformDriverSource))) {
    error = driver_source + ": " + std::strerror(errno);
    return false;
  }
  const std::string driver_object = folder + "/driver.o";
  if (!build_step({c_compiler, "-c", "-w", "-O1", "-I", request.include_dir, driver_source, "-o",
                   driver_object},
                  log, lines)) {
    error = "cannot compile the driver against vdisk/library.h:\n" + tail(lines);
    return false;
  }
  const std::string linker = cxx_inside ? cxx_compiler : c_compiler;
  const auto link = [&](const std::string& main_object, const std::string& program) {
    std::vector<std::string> argv{linker, "-o", program, main_object};
    argv.insert(argv.end(), objects.begin(), objects.end());
    if (!archives.empty()) {
      // The linker normally takes from an archive only the members that resolve a symbol still
      // undefined; here it takes them all. The option is turned off again so that it does not
      // reach the system libraries the compiler adds at the end.
      argv.emplace_back("-Wl,--whole-archive");
      argv.insert(argv.end(), archives.begin(), archives.end());
      argv.emplace_back("-Wl,--no-whole-archive");
    }
    return build_step(argv, log, lines);
  };
  driver_ = folder + "/driver";
  if (!link(driver_object, driver_)) {
    error = "cannot link the implementation with the driver:\n" + tail(lines);
    return false;
  }
  // Holds references, so that setting p.path below sets the Runner's own field. A program without
  // an object is skipped and its path stays empty, which is what has_spacereport() and
  // has_catalog() report.
  struct Program {
    const std::string& object;
    std::string& path;
    const char* name;
  };
  for (const Program& p : {Program{spacereport_object, spacereport_, "spacereport"},
                           Program{catalog_object, catalog_, "catalog"}}) {
    if (p.object.empty()) {
      continue;
    }
    p.path = folder + "/" + p.name;
    if (!link(p.object, p.path)) {
      error = std::string("cannot link ") + p.name + ":\n" + tail(lines);
      return false;
    }
  }
  return true;
}

Answer Runner::run(const Call& call, const Disk& disk, bool theirs) {
  Answer answer;
  // A new number for each run, so no call sees files of an earlier one.
  const std::string folder = scratch_ + "/run" + std::to_string(++runs_);
  if (mkdir(folder.c_str(), 0700) != 0) {
    answer.status = 127;
    return answer;
  }
  // Without a disk no image file is made, and the call starts in an empty folder.
  if (disk) {
    (void)save(folder + "/virtualDisk.dat", disk->data(), disk->size());
  }
  const bool program = call.op == "spacereport" || call.op == "catalog";
  std::vector<std::string> argv;
  if (program) {
    const std::string& path = call.op == "spacereport" ? (theirs ? spacereport_ : our_spacereport_)
                                                       : (theirs ? catalog_ : our_catalog_);
    argv.emplace_back(path);
  } else {
    // argv[0] is the program's name and argv[1] the operation, for the built driver and for the
    // one inside this program alike.
    argv.emplace_back(theirs ? driver_ : std::string("driver"));
    argv.emplace_back(call.op);
  }
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  Child child;
  child.folder = folder;
  child.out = folder + "/.out";
  child.err = folder + "/.err";
  child.answers = program ? "" : folder + "/.answers";
  child.limited = true;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory is far larger than any limit of ours.
  child.address_limit = theirs;
#else
  child.address_limit = true;
#endif
  // Only the library's own calls run inside the forked kit; vdisk's programs are executed like
  // those of the implementation.
  const Ended ended = start(child, argv, !theirs && !program);
  answer.timed_out = ended.timed_out;
  if (WIFSIGNALED(ended.status)) {
    answer.signal = WTERMSIG(ended.status);
  } else if (WIFEXITED(ended.status)) {
    answer.status = WEXITSTATUS(ended.status);
  }
  answer.out = text_of(load(child.out));
  if (!program) {
    answer.result = text_of(load(child.answers));
    // The driver's answer starts with "missing " for an operation that the implementation lacks;
    // the suite then reports its cases together.
    answer.built = answer.result.rfind("missing ", 0) != 0;
  }
  // Read before the folder is removed; no disk in the answer means that the image could not be
  // opened after the call.
  answer.disk = load(folder + "/virtualDisk.dat");
  remove_tree(folder);
  return answer;
}

}  // namespace conform
