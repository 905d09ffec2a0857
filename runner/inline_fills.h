#pragma once
// Qt's raster engine splits every large span fill (a translucent or antialiased shape taller than
// about a hundred rows, an image blended with opacity) into pieces for its global thread pool and
// waits for them: at scale 2 a page's frame hands out hundreds of such pieces, each a thread
// wake-up. Beside a racing game those wake-ups cost more than the fills, so in this program the
// fills run on the thread that paints. The pixels are the same; only where they are computed moves.
//
// How: Qt asks QThreadPool::contains() whether the painting thread is one of the global pool's
// own (whose fills it never hands out, to avoid waiting on itself). This module, linked into a
// program (not a library: the program's definition is the one the dynamic linker binds), answers
// yes for the global pool and asks Qt for every other pool. On a platform without that binding
// (not ELF) it is empty and Qt's fills stay as they are.

namespace tessard::runner {

// Whether this program's fills run on the painting thread (the module is in effect).
bool fillsRunInline();

}  // namespace tessard::runner
