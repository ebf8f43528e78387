/*
 * Process entry point; the importer's run and exit code come entirely from RunImporter.
 */
#include "sbimporter/ImporterMain.h"

int main(int argc, char** argv)
{
    return RunImporter(argc, argv);
}
