exports.words = { hello: "Hello", ready: "The demo host is running." };
