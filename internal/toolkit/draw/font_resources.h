/* Resource numbers of the fonts built into the Windows program (shared by the resource
   script and the code that reads them back). */
#pragma once

#define FERROVANE_FONT_REGULAR 201
#define FERROVANE_FONT_BOLD 202
