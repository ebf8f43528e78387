// Preloaded (LD_PRELOAD) into the built program by FeatureSwitchTest: appends
// to the file that TW_STARTUP_TRACE names, in order, every "COBBLE_AGENT_"
// variable the program looks up (with its value, or "<unset>") and the moment
// main starts.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

extern char** environ;

namespace
{
using MainFn = int (*)(int, char**, char**);
MainFn gMain = nullptr;

// The environment read directly: this library is getenv.
const char* Lookup(const char* name)
{
    if (!name || !environ)
        return nullptr;
    const size_t length = std::strlen(name);
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, name, length) == 0 && (*e)[length] == '=')
            return *e + length + 1;
    return nullptr;
}

void Trace(const std::string& line)
{
    const char* path = Lookup("TW_STARTUP_TRACE");
    if (!path)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) < 0)
    {
        // Nothing to do: the test sees the line missing.
    }
    close(fd);
}

int TracedMain(int argc, char** argv, char** envp)
{
    Trace("main");
    return gMain(argc, argv, envp);
}
} // namespace

extern "C" char* getenv(const char* name)
{
    const char* value = Lookup(name);
    if (std::strncmp(name, "COBBLE_AGENT_", 13) == 0)
        Trace(std::string(name) + "=" + (value ? value : "<unset>"));
    return const_cast<char*>(value);
}

extern "C" int __libc_start_main(MainFn main, int argc, char** argv, void (*init)(), void (*fini)(),
                                 void (*rtldFini)(), void* stackEnd)
{
    using StartFn = int (*)(MainFn, int, char**, void (*)(), void (*)(), void (*)(), void*);
    const auto real = reinterpret_cast<StartFn>(dlsym(RTLD_NEXT, "__libc_start_main"));
    gMain = main;
    return real(TracedMain, argc, argv, init, fini, rtldFini, stackEnd);
}
