// Linked with every object of the protocol layer and nothing else of ours: an undefined
// reference here is protocol code that calls up into the service layer.
int main()
{
    return 0;
}
