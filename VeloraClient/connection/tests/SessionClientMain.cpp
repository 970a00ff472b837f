// The application's stand-in in the test bundle: a signed program whose code identifies the client.
int main() {
    return 0;
}
