console.log(greet("world"));
