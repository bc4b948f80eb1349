(define table (do ((i 0 (+ i 1)) (acc '() (cons (cons i (* i i)) acc))) ((>= i 1000) acc)))
(do ((i 0 (+ i 1)) (sum 0 (+ sum (cdr (assoc (modulo i 1000) table))))) ((>= i 200000) sum))
