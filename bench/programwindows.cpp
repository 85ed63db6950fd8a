/*
 * Owns both windows through one object, whose destructor also runs when build() gives up early,
 * with the window pointers still null.
 */
#include "programwindows.h"

#include <cstdio>
#include <exception>

namespace knigi::bench {

std::unique_ptr<ProgramWindows> ProgramWindows::build(const char* program)
{
    std::unique_ptr<ProgramWindows> windows(new ProgramWindows);
    try {
        windows->m_main = std::make_unique<TForm1>();
    } catch (const std::exception& error) {
        // Keeps the global from pointing at a window whose constructor threw.
        Form1 = nullptr;
        std::fprintf(stderr, "%s: the main window failed to start: %s\n", program, error.what());
        return nullptr;
    }
    windows->m_search = std::make_unique<TForm2>();
    Form2 = windows->m_search.get();
    return windows;
}

ProgramWindows::~ProgramWindows()
{
    m_search.reset();
    Form2 = nullptr;
    m_main.reset();
}

} // namespace knigi::bench
