// rastertokelvo: the CUPS raster filter of the kelvo printers.
int main() { return 0; }
