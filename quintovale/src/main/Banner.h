#pragma once
// The product banner and footer framing the texts of the one-shot commands.
// Red on a terminal.

void printHeader();
void printFooter();
