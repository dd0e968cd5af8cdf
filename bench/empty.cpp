// The floor of the start figure: a console program that does nothing. Starting it and seeing
// it end is what any program costs the system (and, under Wine, Wine's loading of a program),
// so that the bench can take that away from the helper's start and leave the helper's own.
int main() { return 0; }
