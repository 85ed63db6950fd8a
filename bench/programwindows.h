#pragma once

#include "Unit1.h"
#include "Unit2.h"

#include <memory>

namespace knigi::bench {

// The program's two windows as its main() builds them: the main window,
// then the hidden search window, with Form1 and Form2 set. They go in the
// other order, the globals cleared.
class ProgramWindows {
public:
    // Null, with the reason on standard error after "<program>: ", when the
    // main window fails to start.
    static std::unique_ptr<ProgramWindows> build(const char* program);
    ~ProgramWindows();

    TForm1& main() const { return *m_main; }
    TForm2& search() const { return *m_search; }

private:
    ProgramWindows() = default;

    std::unique_ptr<TForm1> m_main;
    std::unique_ptr<TForm2> m_search;
};

} // namespace knigi::bench
